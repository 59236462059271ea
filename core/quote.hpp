#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The %q form of a text in error messages: double quotes around it, with
// backslash escapes for quotes, backslashes, control and other non-printing
// characters (\n, \x00, \u00a0, \U000f0000) and for each byte that is not
// valid UTF-8 (\xff). Printable characters, ASCII or not, stay as they are.
std::string Quote(std::string_view text);

}  // namespace quorvel
