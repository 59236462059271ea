#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text in double quotes with backslash escapes: \" and \\, the usual
// control escapes, \xNN for other control bytes and invalid UTF-8, and
// \u/\U escapes for non-printable code points. Printable UTF-8 stays as is.
std::string Quote(std::string_view text);

}  // namespace quorvel
