#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// A web page's origin (RFC 6454): the scheme, host and port it was served
// from, as a browser names it in the Origin header. Two origins are the same
// only when all three are: "http://relay.example:8080.evil.com" is not
// "http://relay.example:8080", however much of its text it shares.
struct WebOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // in lower case; an IPv6 address keeps its brackets
  uint16_t port = 0;   // the scheme's default when none is written

  // "scheme://host[:port]", with at most a "/" after it; the scheme and the
  // host in any letter case. None for anything else: another scheme, user
  // information, a query, a fragment, a longer path, a port that is empty or
  // not a number below 65536, and "null".
  static std::optional<WebOrigin> Parse(std::string_view text);

  // Whether a request's Host header ("host[:port]") names this origin's host
  // and port; a Host without a port names the default port of the origin's
  // scheme, as browsers leave it out.
  bool ServedAs(std::string_view host_header) const;

  bool operator==(const WebOrigin&) const = default;
};

}  // namespace quorvel
