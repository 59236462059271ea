#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "server/net/ws_behavior.hpp"

namespace quorvel {

// Shorter timers for tests, on both channels: each one that is set replaces
// the channel's own (see WSBehavior). The server runs with none set.
struct ChannelTiming {
  using Duration = std::chrono::steady_clock::duration;
  std::optional<Duration> ReadTimeout;   // no pong for this long drops the peer
  std::optional<Duration> PingInterval;  // between pings
  std::optional<Duration> WriteTimeout;  // deadline of each frame

  // `behavior` with the timers that are set.
  WSBehavior Over(WSBehavior behavior) const {
    behavior.idle_timeout = ReadTimeout.value_or(behavior.idle_timeout);
    behavior.ping_interval = PingInterval.value_or(behavior.ping_interval);
    behavior.write_timeout = WriteTimeout.value_or(behavior.write_timeout);
    return behavior;
  }
};

// The largest plain text of one visitor message: a chat message is at most a
// few kilobytes; 1 MiB leaves room for pasted documents.
inline constexpr std::size_t kMaxVisitorPlainText = 1 << 20;

// The largest frame a visitor may send: a message frame carrying
// kMaxVisitorPlainText as base64 ciphertext (tag included), with 64 KiB more
// for its other members (salt, number, metadata) and JSON. It bounds what
// one visitor can make the relay buffer; larger frames end the connection
// with close code 1009 (too big).
inline constexpr std::size_t kMaxVisitorFrame = (kMaxVisitorPlainText + 16 + 2) / 3 * 4 + 64 * 1024;

// The largest frame a backend may send: far above any chat reply, and a bound
// on what one careless backend can make the relay buffer. Larger frames end
// the connection with close code 1009.
inline constexpr std::size_t kMaxBackendFrame = 16 << 20;

}  // namespace quorvel
