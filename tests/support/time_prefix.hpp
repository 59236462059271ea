#pragma once

#include <cctype>
#include <string_view>

namespace quorvel::testing {

// Whether text starts with the plain logger's "YYYY/MM/DD HH:MM:SS ".
inline bool HasTimePrefix(std::string_view text) {
  constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// The text after that prefix.
inline std::string_view AfterTimePrefix(std::string_view text) { return text.substr(20); }

}  // namespace quorvel::testing
