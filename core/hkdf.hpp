#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace quorvel {

// HKDF (RFC 5869) with SHA-256, extract then expand: fills out with key
// material derived from the secret, the salt and the info.
Status HkdfSha256(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace quorvel
