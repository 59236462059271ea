#pragma once

#include <array>
#include <cstdint>

namespace quorvel {

// An AES-GCM nonce of the standard 12 bytes.
using Nonce = std::array<uint8_t, 12>;

}  // namespace quorvel
