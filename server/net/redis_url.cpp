#include "server/net/redis_url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace quorvel {

namespace {

Error Refuse(std::string_view why) {
  return Error("Redis URL: " + std::string(why) + " (expected redis://[[user]:password@]host[:port][/db])");
}

bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// A decimal number within [0, max], digits only: no sign, no blanks.
bool ParseNumber(std::string_view text, int max, int& out) {
  // Nine digits at most, 999999999, fit an int, so the conversion below cannot overflow. An empty
  // text, as the port of "host:", is refused here too.
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

}  // namespace

Result<RedisUrl> RedisUrl::Parse(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Refuse("not a URL");
  if (EqualsLower(url->scheme(), "rediss")) return Refuse("TLS (rediss://) is not supported");
  if (!EqualsLower(url->scheme(), "redis")) return Refuse("the scheme must be redis://");
  if (url->has_query() || url->has_fragment()) return Refuse("no query or fragment is allowed");

  RedisUrl parsed;
  if (url->has_userinfo()) {
    // The colon is required: "user@host" would be a user without the
    // password AUTH needs.
    if (!url->has_password() || url->password().empty()) return Refuse("user information without a password");
    parsed.user = url->user();
    parsed.password = url->password();
  }

  parsed.host = url->host_address();
  if (parsed.host.empty()) return Refuse("no host");

  if (url->has_port()) {
    int port = 0;
    if (!ParseNumber(url->port(), 65535, port) || port == 0) return Refuse("the port must be 1 to 65535");
    parsed.port = static_cast<uint16_t>(port);
  }

  std::string_view path = url->encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);  // the leading "/"
    // The path is still percent-encoded and must be digits alone: "/2" gives db 2, while "/2/" and
    // "/%32" are refused.
    if (!ParseNumber(path, 1 << 20, parsed.db)) return Refuse("the path must be a database number");
  }
  return parsed;
}

std::string RedisUrl::Address() const {
  // Parse stores an IPv6 literal without its brackets; they go back on to keep the port apart:
  // "::1" with port 6379 gives "[::1]:6379".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace quorvel
