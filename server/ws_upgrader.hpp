#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The fixed settings of every upgraded WebSocket connection on both
// listeners. Reads go through the WebSocket layer's own frame buffer.
struct WSUpgrader {
  // Bytes of an outgoing frame prepared at a time.
  size_t WriteBufferSize = 4096;
  // The largest incoming message, in bytes; 0 is no limit. The backend
  // channel takes messages of any size.
  uint64_t InternalReadLimit = 0;
  // The bound for the visitor channel belongs here.
  uint64_t PublicReadLimit = 0;
};

}  // namespace quorvel
