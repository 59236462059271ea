/*
 * Checks a name's length and then each character against explicit ASCII ranges, so the locale has
 * no say in what counts as a letter.
 */
#include "server/relay/operator_name.hpp"

#include <algorithm>

namespace quorvel {

bool IsOperatorName(std::string_view name) {
  constexpr size_t kMostChars = 64;
  if (name.empty() || name.size() > kMostChars) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace quorvel
