#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvel {

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

// Reads digits of either case, two per byte. Refuses the first character
// that is not a digit ("encoding/hex: invalid byte: U+0067 'g'") and then an
// odd count ("encoding/hex: odd length hex string").
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

}  // namespace quorvel
