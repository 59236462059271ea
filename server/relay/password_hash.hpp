#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// Passwords kept as Argon2id hashes in the standard encoded form
//   $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>
// (salt and hash in base64 without padding), the form libargon2 writes and
// checks, so that a line made by any tool built on it is read here as well.
// Only Argon2id of version 1.3 is taken: Argon2i and Argon2d are weaker
// against one attack or the other, and version 1.0 is superseded.

struct Argon2idCosts {
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;

  bool operator==(const Argon2idCosts&) const = default;
  auto operator<=>(const Argon2idCosts&) const = default;
};

// The costs of a new operator's hash. 64 MiB, 3 passes, 1 lane is the
// second choice of the Argon2 authors' recommendations for machines short
// of memory, with one lane because the relay verifies on one thread: about
// a tenth of a second of one core per sign-in, and well above the floor the
// usual password storage guidance sets (19 MiB, 2 passes).
inline constexpr Argon2idCosts kOperatorCosts{65536, 3, 1};

// The most a hash may ask of a sign-in: a line beyond it is refused when
// read, since each check holds its memory for its whole run.
inline constexpr Argon2idCosts kMostCosts{1 << 20, 64, 16};

// Hashes `password` with a fresh random 16-byte salt into a 32-byte hash.
Result<std::string> HashPassword(std::string_view password, Argon2idCosts costs = kOperatorCosts);

// The costs of an encoded Argon2id hash; refuses any other form, other
// variants and versions, and costs outside libargon2's limits or above
// kMostCosts.
Result<Argon2idCosts> ReadPasswordHash(std::string_view encoded);

// Whether `password` hashes to `encoded`, which ReadPasswordHash accepted.
// The final comparison takes the same time wherever the bytes differ.
bool PasswordMatches(const std::string& encoded, std::string_view password);

}  // namespace quorvel
