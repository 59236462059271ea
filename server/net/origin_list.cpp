#include "server/net/origin_list.hpp"

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>

#include "server/net/comma_list.hpp"

namespace quorvel {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// "scheme://host:port" in lower case with the port always written, or none
// for anything but a bare http(s) origin.
std::optional<std::string> Normalize(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || url->has_userinfo() || url->has_query() || url->has_fragment()) return std::nullopt;
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return std::nullopt;
  const std::string scheme = Lower(url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string host = Lower(url->encoded_host());
  if (host.empty()) return std::nullopt;
  std::string port(url->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + host + ":" + port;
}

}  // namespace

Result<OriginList> OriginList::Parse(std::string_view list) {
  OriginList parsed;
  for (const std::string_view entry : SplitCommaList(list)) {
    if (entry.empty()) continue;
    std::optional<std::string> origin = Normalize(entry);
    if (!origin) return Error("\"" + std::string(entry) + "\" is not an origin (scheme://host[:port])");
    parsed.origins_.push_back(std::move(*origin));
  }
  return parsed;
}

bool OriginList::Contains(std::string_view origin) const {
  if (origins_.empty()) return false;
  std::optional<std::string> normalized = Normalize(origin);
  return normalized && std::find(origins_.begin(), origins_.end(), *normalized) != origins_.end();
}

}  // namespace quorvel
