#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/net/out_queue.hpp"
#include "server/net/timer_wheel.hpp"
#include "server/net/ws_behavior.hpp"
#include "server/net/ws_event_conn.hpp"
#include "server/relay/backend_events.hpp"
#include "server/relay/backend_frames.hpp"
#include "server/relay/channel_timing.hpp"
#include "server/relay/connection_set.hpp"
#include "server/relay/pending_reply.hpp"

namespace quorvel {

class Switchboard;

// How backend connections behave: the WebSocket defaults (a ping every 20 s,
// a minute without a pong, 10 s per frame, 5 s in all for a backend the relay
// sends away), and:
// - messages up to kMaxBackendFrame: far above any reply, and a bound on
//   what one careless backend can make the relay hold;
// - a quiet moment of 250 ms (no frame either way) before the close 1001 of
//   a relay going away, so that replies still on their way come in first
//   rather than cross the close.
inline constexpr WSBehavior kBackendBehavior{.max_message = kMaxBackendFrame,
                                             .quiet_before_close = std::chrono::milliseconds(250)};

// One backend connection on the backend channel: an adapter between the
// backend's frames and the switchboard's verbs. Its write loop takes the
// visitor messages the switchboard has for a backend (each message reaches
// one backend) and sends them as JSON; the replies it reads are handed to the
// switchboard one at a time. Failures are plain lines on standard output.
class WSInternalConn : public std::enable_shared_from_this<WSInternalConn>, public WSEventConn::Owner {
 public:
  // `events`: the backend asked for events ("/ws?events=1").
  WSInternalConn(Switchboard& board, std::shared_ptr<WSEventConn> conn, bool events);

  Switchboard& Board;
  std::shared_ptr<WSEventConn> Conn;

  // Starts reading and the write loop; the connection lives until both have
  // ended.
  void Start();
  boost::asio::awaitable<void> WriteLoop();

  // The relay is shutting down: the write loop takes no more visitor
  // messages and ends with a close 1001. Safe from any thread.
  void GoAway();

 private:
  // The most replies of this backend waiting for their commit at once, in
  // number and in bytes; reading waits for one to end before it routes
  // another. A commit waits only for the database, never for a visitor.
  static constexpr int kMaxCommits = 256;
  static constexpr size_t kMaxCommitBytes = 64 << 20;

  void OnMessage(std::string text) override;
  void OnReadEnd(WSError why) override;
  void OnWriteWanted() override;

  // Routes one frame, then lets reading go on.
  boost::asio::awaitable<void> HandleReply(std::string text);
  boost::asio::awaitable<void> RouteReply(std::string text);
  // The "parse error:" or "send error:" line of a refused frame, and the
  // backend's "refused" event if it asked for events.
  void Refuse(std::string_view label, const Error& error, const std::optional<Uuid>& session);
  // Closes at once after a fault, and lets reading end.
  void Fail(std::exception_ptr fault);

  static boost::asio::awaitable<void> CommitReply(std::shared_ptr<WSInternalConn> self, PendingReply reply);
  static void OnQuiet(void* self);

  // The write loop's one wake-up: a visitor message for a backend, a control
  // frame, the quiet moment before a close, or the end of reading.
  AsyncSignal wake_;
  // Set when reading has ended: a backend that stopped reading takes no more
  // visitor messages. Read and written on the connection's strand.
  bool reading_ended_ = false;
  // Set by GoAway, on the connection's strand.
  bool going_away_ = false;
  // When a frame last came from the backend or a message last went to it,
  // on the connection's strand: going away waits for a quiet moment after
  // it, so that replies still on their way are read and stored.
  std::chrono::steady_clock::time_point last_traffic_ = std::chrono::steady_clock::now();
  TimerWheel::Entry quiet_{this, &OnQuiet};
  ConnectionSet::Membership membership_;
  // Replies handed to CommitReply and not finished; commit_done_ is poked
  // as each ends.
  int commits_ = 0;
  size_t commit_bytes_ = 0;
  AsyncSignal commit_done_;
  // The backend's events, when it asked for them.
  std::unique_ptr<EventInbox> events_;
};

// Starts a backend connection upgraded on the internal listener; `target`
// is its request's (path and query).
void ServeBackendChannel(Switchboard& board, std::shared_ptr<WSEventConn> conn, std::string_view target);

}  // namespace quorvel
