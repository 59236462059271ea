/*
 * Parses a comma-separated list into origins and tests membership by linear search; one bad entry
 * fails the whole list.
 */
#include "server/net/origin_list.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "server/net/comma_list.hpp"

namespace quorvel {

Result<OriginList> OriginList::Parse(std::string_view list) {
  OriginList parsed;
  for (const std::string_view entry : SplitCommaList(list)) {
    if (entry.empty()) continue;
    std::optional<WebOrigin> origin = WebOrigin::Parse(entry);
    if (!origin) return Error("\"" + std::string(entry) + "\" is not an origin (scheme://host[:port])");
    parsed.origins_.push_back(std::move(*origin));
  }
  return parsed;
}

bool OriginList::Contains(const WebOrigin& origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

}  // namespace quorvel
