#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The value of the field `name` in an application/x-www-form-urlencoded
// body, decoded ("+" a space, "%XX" a byte); the first when it comes more
// than once. None when the field is absent or its escapes are malformed.
std::optional<std::string> FormField(std::string_view body, std::string_view name);

// Whether a Content-Type value names a form-encoded body (parameters such
// as a charset allowed).
bool IsFormContentType(std::string_view content_type);

}  // namespace quorvel
