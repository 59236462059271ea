#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// How the WebSocket connections of one channel behave: the bounds and timers
// a connection is made with. Each channel sets its own instance once, beside
// the channel; a listener hands it to every connection it upgrades. The
// defaults below suit a channel of chat messages over the open internet.
struct WSBehavior {
  using Duration = std::chrono::steady_clock::duration;

  // The largest message a peer may send, its fragments together. A frame
  // that would take a message beyond it ends the connection with 1009 as
  // soon as its header announces so, before any of its bytes is read. 16 KiB
  // is far above a typed chat line, and all that a channel which sets no
  // bound of its own lets one peer make the server hold.
  uint64_t max_message = 16 * 1024;

  // The read deadline: reading fails as a time-out once it passes. Only pongs
  // move it, never data: a peer that sends but does not answer pings has a
  // broken or stuck reader, and keep-alive is about the peer being there. A
  // minute is three ping intervals, so one late pong never drops a peer.
  Duration idle_timeout = std::chrono::seconds(60);
  // Between pings. 20 s keeps a silent connection alive through NAT tables
  // and proxies, which commonly forget one after 30 to 60 s, at a cost of
  // a few bytes a minute per peer.
  Duration ping_interval = std::chrono::seconds(20);
  // The most one frame may take to be written, and a close to be answered:
  // a peer that takes nothing for 10 s is not reading, and its socket is
  // closed rather than its frames held.
  Duration write_timeout = std::chrono::seconds(10);

  // How long a peer that the server closes has to take what is still queued
  // for it and answer the close before its socket is closed. 5 s is time
  // enough for a reader behind a slow link, and half of the relay's limit
  // for a whole shutdown.
  Duration close_grace = std::chrono::seconds(5);
  // The same for a peer let go of at once, its queue dropped: only the close
  // frame is left to take, so a second will do.
  Duration abort_grace = std::chrono::seconds(1);
  // How long the peer must have been quiet (no frame either way) before a
  // close that this side starts: none by default, a close goes at once.
  Duration quiet_before_close = Duration::zero();

  // After this side's close, the socket's input is still read and dropped
  // for a while, so that a reset does not destroy the close frame before the
  // peer has read it (see CloseLingering): until the peer closes its side,
  // this long has passed, or this much has come. A second covers a peer's
  // round trip; 32 MiB is room for the rest of an oversized frame.
  Duration linger_time = std::chrono::seconds(1);
  size_t linger_bytes = 32 << 20;
};

}  // namespace quorvel
