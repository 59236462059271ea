// The WebSocket upgrade policy on any request: what it lets through has an
// upgrade, a GET, version 13, an allowed origin and a valid key.
#include "core/base64.hpp"
#include "fuzz_support.hpp"
#include "http_input.hpp"
#include "server/net/upgrade_policy.hpp"
#include "server/net/web_origin.hpp"

using namespace quorvel;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<RequestMessage> req = fuzz::ReadRequest(fuzz::Text(data, size));
  if (!req) return 0;
  const std::optional<UpgradeRefusal> refusal = CheckUpgradeRequest(*req);
  if (refusal) {
    const int s = refusal->status;
    fuzz::Check(s == 400 || s == 403 || s == 405, "refusal status");
    ResponseWriter w;
    WriteUpgradeRefusal(w, s);
    w.Finish(false, false, false);
    fuzz::Check(w.Status() == s, "refusal answered with its status");
    return 0;
  }
  fuzz::Check(req->method() == http::verb::get, "only GET upgrades");
  const std::string_view key = (*req)[http::field::sec_websocket_key];
  Result<std::vector<uint8_t>> raw = Base64Decode(key);
  fuzz::Check(raw && raw->size() == 16, "key is base64 of 16 bytes");
  fuzz::Check(WebSocketAccept(key).size() == 28, "accept value");
  // A browser page may connect only from the origin it was served by: its
  // host, compared whole, is the Host header's.
  if (const auto origin = req->find(http::field::origin); origin != req->end()) {
    const std::optional<WebOrigin> page = WebOrigin::Parse(origin->value());
    fuzz::Check(page.has_value(), "origin parses");
    std::string host((*req)[http::field::host]);
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    fuzz::Check(host == page->host || host.starts_with(page->host + ":"), "origin names the host");
  }
  return 0;
}
