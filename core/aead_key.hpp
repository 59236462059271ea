#pragma once

#include <array>
#include <cstdint>

namespace quorvel {

// An AES-256-GCM key. All zero means that no key is held.
using AeadKey = std::array<uint8_t, 32>;

// Whether no key is held. Looks at every byte, whatever their values, so
// the time taken says nothing about the key.
inline bool IsZeroKey(const AeadKey& key) {
  uint8_t any = 0;
  for (const uint8_t b : key) any |= b;
  return any == 0;
}

}  // namespace quorvel
