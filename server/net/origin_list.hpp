#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/net/web_origin.hpp"

namespace quorvel {

// Web origins (scheme, host and port) that may open a WebSocket besides the
// page of the listener's own host. Matched exactly, as browsers send them in
// the Origin header; letter case and an explicit default port do not count.
class OriginList {
 public:
  OriginList() = default;

  // "https://a.example,https://b.example:8443": entries separated by commas,
  // blanks around them ignored. An entry that is not a bare origin (with a
  // path, a query or user information, or another scheme than http and
  // https) fails, naming it.
  static Result<OriginList> Parse(std::string_view list);

  bool Contains(const WebOrigin& origin) const;
  bool empty() const { return origins_.empty(); }

 private:
  std::vector<WebOrigin> origins_;
};

}  // namespace quorvel
