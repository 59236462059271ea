#include "server/net/web_origin.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

namespace quorvel {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// A port as written: digits only, below 65536.
std::optional<uint16_t> PortNumber(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Wider than the result, so that 70000 is seen as too large instead of wrapping to 4464; longer
  // numbers fail in from_chars.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::optional<WebOrigin> WebOrigin::Parse(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority() || url->has_userinfo() || url->has_query() || url->has_fragment()) {
    return std::nullopt;
  }
  // A lone "/" counts as no path.
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return std::nullopt;
  WebOrigin origin;
  origin.scheme = Lower(url->scheme());
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  origin.host = Lower(url->encoded_host());
  if (origin.host.empty()) return std::nullopt;
  if (url->has_port()) {
    const std::optional<uint16_t> port = PortNumber(url->port());
    if (!port) return std::nullopt;
    origin.port = *port;
  } else {
    origin.port = DefaultPort(origin.scheme);
  }
  return origin;
}

bool WebOrigin::ServedAs(std::string_view host_header) const {
  auto authority = boost::urls::parse_authority(host_header);
  if (!authority || authority->has_userinfo()) return false;
  // For an https origin, Host "a.example" means port 443, while "a.example:80" does not match
  // unless the origin names port 80 too.
  uint16_t port = DefaultPort(scheme);
  if (authority->has_port()) {
    const std::optional<uint16_t> written = PortNumber(authority->port());
    if (!written) return false;
    port = *written;
  }
  return port == this->port && Lower(authority->encoded_host()) == host;
}

}  // namespace quorvel
