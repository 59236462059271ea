#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorvel {

// The fixed settings of every upgraded WebSocket connection on both
// listeners. Reads go through the WebSocket layer's own frame buffer.
struct WSUpgrader {
  // Bytes of an outgoing frame prepared at a time.
  size_t WriteBufferSize = 4096;
  // The largest incoming message, in bytes; 0 is no limit. The backend
  // channel takes messages of any size: this bound only refuses frame
  // lengths with the top bit set, which RFC 6455 forbids.
  uint64_t InternalReadLimit = std::numeric_limits<int64_t>::max();
  // The bound for the visitor channel belongs here.
  uint64_t PublicReadLimit = 0;
};

}  // namespace quorvel
