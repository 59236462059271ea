// Which pages may open a WebSocket: the origin is parsed into scheme, host
// and port and compared whole with the request's Host and with the allowed
// list, never as text that merely starts or ends alike.
#include <gtest/gtest.h>

#include <string>

#include "server/net/upgrade_policy.hpp"

namespace quorvel {
namespace {

namespace http = boost::beast::http;

RequestMessage Upgrade(std::string_view host, std::string_view origin) {
  RequestMessage req{http::verb::get, "/ws", 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::origin, origin);
  return req;
}

struct OriginCase {
  std::string_view host;
  std::string_view origin;
  bool allowed;
};

TEST(UpgradeOriginTest, TheOriginMustBeTheHostExactly) {
  const OriginCase cases[] = {
      {"relay.example:8080", "http://relay.example:8080", true},
      {"relay.example:8080", "http://RELAY.Example:8080", true},
      {"Relay.Example:8080", "HTTP://relay.example:8080", true},
      {"relay.example:8080", "http://relay.example:8080/", true},
      // Lookalikes: the host or the port only shares a prefix or a suffix.
      {"relay.example:8080", "http://relay.example:8080.evil.com", false},
      {"relay.example:8080", "http://relay.example:80800", false},
      {"relay.example:8080", "http://relay.example:808", false},
      {"relay.example:8080", "http://relay.example.evil.com:8080", false},
      {"relay.example:8080", "http://evil-relay.example:8080", false},
      {"relay.example:8080", "http://xrelay.example:8080", false},
      {"relay.example", "http://evil.com/relay.example", false},
      {"relay.example", "http://relay.example@evil.com", false},
      // User information never belongs to an origin, even the right host's.
      {"relay.example:8080", "http://relay.example:8080@evil.com", false},
      {"relay.example", "http://user@relay.example", false},
      {"relay.example", "http://relay.example?x", false},
      {"relay.example", "http://relay.example#x", false},
      {"relay.example", "http://relay.example/chat", false},
      // Default ports, written or not, on either side.
      {"relay.example", "http://relay.example", true},
      {"relay.example", "https://relay.example", true},
      {"relay.example", "http://relay.example:80", true},
      {"relay.example", "https://relay.example:443", true},
      {"relay.example:443", "https://relay.example", true},
      {"relay.example:80", "http://relay.example", true},
      {"relay.example", "http://relay.example:443", false},
      {"relay.example", "https://relay.example:80", false},
      {"relay.example:8080", "http://relay.example", false},
      {"relay.example", "http://relay.example:8080", false},
      {"relay.example:08080", "http://relay.example:8080", true},
      {"relay.example:8080", "http://relay.example:", false},
      {"relay.example:8080", "http://relay.example:65616", false},  // 8080 + 65536
      {"relay.example:65616", "http://relay.example:8080", false},
      // IPv6 literals.
      {"[::1]:8080", "http://[::1]:8080", true},
      {"[::1]", "http://[::1]", true},
      {"[::1]:8080", "http://[::1]:8081", false},
      {"[::1]:8080", "http://[::2]:8080", false},
      {"[::1]:8080", "http://::1:8080", false},
      // A trailing dot names another origin.
      {"relay.example", "http://relay.example.", false},
      {"relay.example.", "http://relay.example", false},
      {"relay.example.", "http://relay.example.", true},
      // Pages without a host of their own, other schemes, nonsense.
      {"relay.example", "null", false},
      {"relay.example", "file://", false},
      {"relay.example", "ws://relay.example", false},
      {"relay.example", "chrome-extension://relay.example", false},
      {"relay.example", "relay.example", false},
      {"relay.example", "//relay.example", false},
      {"relay.example", "", false},
      {"", "http://relay.example", false},
      {"user@relay.example", "http://relay.example", false},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " for Host " + std::string(c.host));
    const std::optional<UpgradeRefusal> refusal = CheckUpgradeRequest(Upgrade(c.host, c.origin));
    EXPECT_EQ(!refusal, c.allowed);
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
}

TEST(UpgradeOriginTest, AllowedOriginsMatchWhole) {
  const Result<OriginList> allowed = OriginList::Parse("https://shop.example, http://Site.Example:8443/");
  ASSERT_TRUE(allowed);
  const std::pair<std::string_view, bool> cases[] = {
      {"https://shop.example", true},
      {"https://shop.example:443", true},
      {"HTTPS://SHOP.EXAMPLE", true},
      {"http://site.example:8443", true},
      {"http://shop.example", false},
      {"https://shop.example:8443", false},
      {"https://shop.example.evil.com", false},
      {"https://evil.shop.example", false},
      {"https://shop.example.", false},
      {"https://shop.example@evil.com", false},
      {"https://evil.com@shop.example", false},
      {"http://site.example:84430", false},
      {"http://site.example", false},
  };
  for (const auto& [origin, expected] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(!CheckUpgradeRequest(Upgrade("relay.example", origin), *allowed), expected);
  }
  for (const std::string_view bad : {"shop.example", "https://shop.example/path", "ftp://shop.example",
                                     "https://user@shop.example", "https://shop.example:99999"}) {
    SCOPED_TRACE(bad);
    const Result<OriginList> refused = OriginList::Parse(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Err().Text(), "\"" + std::string(bad) + "\" is not an origin (scheme://host[:port])");
  }
}

}  // namespace
}  // namespace quorvel
