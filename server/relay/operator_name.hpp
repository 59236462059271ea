#pragma once

#include <string_view>

namespace quorvel {

// An operator's name: 1 to 64 of A-Z, a-z, 0-9, ".", "_" and "-", so that
// it needs no quoting in the operators file, a log line or a page.
bool IsOperatorName(std::string_view name);

}  // namespace quorvel
