#pragma once

#include <optional>
#include <string_view>

#include "server/net/http_request.hpp"

namespace quorvel {

// The value of the cookie `name` among a request's Cookie headers
// ("a=1; b=2"), the first when it comes more than once; none when absent.
std::optional<std::string_view> CookieValue(const RequestMessage& req, std::string_view name);

}  // namespace quorvel
