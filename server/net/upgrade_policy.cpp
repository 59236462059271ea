/*
 * Decides whether an HTTP request may become a WebSocket connection, and builds the answer for
 * either outcome. CheckUpgradeRequest stops at the first check that fails, so a request with
 * several faults gets the status of the earliest one. Its description is for the log;
 * WriteUpgradeRefusal takes the status alone. WebSocketAccept does not check its key, so the key
 * has to pass CheckUpgradeRequest first.
 */
#include "server/net/upgrade_policy.hpp"

#include "server/net/comma_list.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/error.hpp"

namespace quorvel {

namespace http = boost::beast::http;

namespace {

// ASCII only, whatever the locale; other bytes come back unchanged.
char Lower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Whether any of the header's lines, read as a comma-separated list, holds
// the token.
bool HasToken(const RequestMessage& req, http::field name, std::string_view token) {
  const auto [first, last] = req.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (true) {
      const size_t comma = list.find(',');
      // Without a comma, find gives npos and substr takes all that is left. "keep-alive, Upgrade"
      // is compared as "keep-alive" and then, past the comma, as "Upgrade".
      if (EqualFold(TrimBlanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 of exactly 16 bytes: 22 digits and "==".
bool ValidKey(std::string_view key) {
  // The length is tested first because begin() + 22 and substr(22) need it. Sixteen bytes are five
  // groups of three, 20 digits, and one byte over, which takes two digits and "==".
  return key.size() == 24 && std::all_of(key.begin(), key.begin() + 22, IsBase64Char) && key.substr(22) == "==";
}

// No Origin, one whose host and port are the request's Host, or one of the
// allowed. Pages without a host of their own ("null", file pages) are
// refused.
bool OriginAllowed(const RequestMessage& req, const OriginList& allowed) {
  const auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  // Parsed before the list is consulted: an origin that does not parse is refused whatever the
  // list holds.
  const std::optional<WebOrigin> origin = WebOrigin::Parse(it->value());
  if (!origin) return false;
  // A missing Host header reads as empty and cannot match, since a parsed origin's host is never
  // empty.
  return allowed.Contains(*origin) || origin->ServedAs(req[http::field::host]);
}

}  // namespace

std::optional<UpgradeRefusal> CheckUpgradeRequest(const RequestMessage& req, const OriginList& allowed_origins) {
  if (!HasToken(req, http::field::connection, "upgrade")) {
    return UpgradeRefusal{400, "websocket: 'upgrade' token not found in 'Connection' header"};
  }
  if (!HasToken(req, http::field::upgrade, "websocket")) {
    return UpgradeRefusal{400, "websocket: 'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method() != http::verb::get) return UpgradeRefusal{405, "websocket: upgrade request method is not GET"};
  if (!HasToken(req, http::field::sec_websocket_version, "13")) {
    return UpgradeRefusal{400, "websocket: version 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!OriginAllowed(req, allowed_origins)) return UpgradeRefusal{403, "websocket: request origin not allowed"};
  if (!ValidKey(req[http::field::sec_websocket_key])) {
    return UpgradeRefusal{400, "websocket: 'Sec-WebSocket-Key' header is not base64 of 16 bytes"};
  }
  return std::nullopt;
}

void WriteUpgradeRefusal(ResponseWriter& w, int status) {
  w.Set("Sec-Websocket-Version", "13");
  WriteError(w, StatusText(status), status);
}

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key's text is hashed as sent, not the 16 bytes it encodes.
  std::string input(key);
  input += kGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    throw Fault("websocket: SHA-1 failed");
  }
  std::array<unsigned char, 32> encoded{};  // 28 digits and a NUL
  // Twenty digest bytes make seven groups, the last one padded: 7 * 4 = 28 digits. The count
  // returned leaves out the NUL.
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

}  // namespace quorvel
