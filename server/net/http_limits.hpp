#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel {

// Bounds on what an HTTP client may take of either listener. They end where
// a connection is upgraded: a WebSocket keeps its channel's own timers.

// Request header, request line included. Browsers send a few hundred bytes
// to a couple of kilobytes (cookies of this origin only); a reverse proxy
// adds its forwarding headers. Larger heads are answered 431.
inline constexpr std::size_t kMaxRequestHeader = 16 * 1024;
// Request body, read and dropped unless its route keeps it (and then under
// the route's own, smaller bound). Larger bodies are answered 413.
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// A request's header must be complete this long after its first byte (for
// a connection's first request: after the connection was accepted). A
// browser or a proxy sends it in one go; only a client that trickles bytes
// to hold connections open meets this bound. The connection is closed
// without an answer.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// A kept-alive connection may wait this long for its next request. Longer
// than the usual upstream keep-alive of a reverse proxy (60 s), so that the
// proxy, not this server, ends idle connections and never sends a request on
// one that is being closed.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A request body, and each answer, must be transferred within this time.
// The built-in files are tens of kilobytes: seconds even on a poor mobile
// line. A client that stops reading its answer is let go after this.
inline constexpr std::chrono::seconds kTransferTimeout{60};

// The bounds as the HTTP connections use them. The server always runs with
// the constants above; tests construct a server with shorter ones.
struct HttpTiming {
  std::chrono::steady_clock::duration HeaderTimeout = kHeaderTimeout;
  std::chrono::steady_clock::duration IdleTimeout = kIdleTimeout;
  std::chrono::steady_clock::duration TransferTimeout = kTransferTimeout;
};

}  // namespace quorvel
