#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

// The bytes of a text, for the byte-oriented crypto and encoding calls.
inline std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace quorvel
