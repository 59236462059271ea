#pragma once

#include <chrono>

namespace quorvel {

// Timers of every WebSocket connection of either channel.
inline constexpr std::chrono::seconds ReadTimeout{60};   // no pong for this long drops the peer
inline constexpr std::chrono::seconds PingInterval{20};  // between the write loop's pings
inline constexpr std::chrono::seconds WriteTimeout{10};  // deadline of each frame and ping

// The timers as a connection uses them. The server always runs with the
// constants above; tests construct a server with shorter ones.
struct ChannelTiming {
  std::chrono::steady_clock::duration ReadTimeout = quorvel::ReadTimeout;
  std::chrono::steady_clock::duration PingInterval = quorvel::PingInterval;
  std::chrono::steady_clock::duration WriteTimeout = quorvel::WriteTimeout;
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
