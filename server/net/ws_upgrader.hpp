#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "server/net/traffic.hpp"

namespace quorvel {

// The settings of the WebSocket connections upgraded on one listener.
struct WSUpgrader {
  // Bytes of an outgoing frame prepared at a time.
  size_t WriteBufferSize = 4096;
  // The largest incoming message, in bytes, closed with 1009 beyond it. The
  // default only refuses frame lengths with the top bit set, which RFC 6455
  // forbids; each channel sets its own bound.
  uint64_t ReadLimit = std::numeric_limits<int64_t>::max();
  // Where the connections count their message bytes; none counts nothing.
  Traffic* Counts = nullptr;
};

}  // namespace quorvel
