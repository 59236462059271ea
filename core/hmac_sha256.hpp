#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/error.hpp"

namespace quorvel {

using Sha256Mac = std::array<uint8_t, 32>;

// HMAC (RFC 2104) with SHA-256 over the concatenation of the parts.
Result<Sha256Mac> HmacSha256(std::span<const uint8_t> key,
                             std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace quorvel
