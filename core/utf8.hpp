#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// One step of a UTF-8 decode.
struct DecodedRune {
  char32_t rune = 0;
  size_t size = 0;     // bytes taken: 1 to 4, and 1 for an invalid byte
  bool valid = false;  // false: the first byte does not start a valid sequence
};

// Decodes the code point at the start of text (which must not be empty).
// Overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are invalid; each invalid sequence takes exactly one byte, so a caller
// that replaces invalid input emits one replacement per bad byte.
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t rune);

}  // namespace quorvel
