#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace quorvel {

// Fills out from the secure random source. Callers that cannot go on
// without randomness turn the error into a Fault.
Status FillRandom(std::span<uint8_t> out);

}  // namespace quorvel
