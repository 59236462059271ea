#pragma once

#include <string_view>
#include <vector>

namespace quorvel {

// `text` without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view text);

// The entries of a comma-separated list (a header value, a setting), each
// without the blanks around it, empty ones included, in order.
std::vector<std::string_view> SplitCommaList(std::string_view list);

}  // namespace quorvel
