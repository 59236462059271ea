#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvel {

// Standard alphabet ("+", "/") with "=" padding.
std::string Base64Encode(std::span<const uint8_t> bytes);

// Standard alphabet, padding required; "\r" and "\n" anywhere are skipped.
// Anything else that does not fit fails with "illegal base64 data at input
// byte N", N counting from 0 in the text as given.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace quorvel
