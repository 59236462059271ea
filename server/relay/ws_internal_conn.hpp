#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/net/out_queue.hpp"
#include "server/relay/backend_frames.hpp"
#include "server/relay/connection_set.hpp"
#include "server/relay/pending_reply.hpp"

namespace quorvel {

class Switchboard;
class WSConn;

// One backend connection on the backend channel: an adapter between the
// backend's frames and the switchboard's verbs. Its write loop takes the
// visitor messages the switchboard has for a backend (each message reaches
// one backend) and sends them as JSON; its read loop hands the backend's
// replies to the switchboard. Failures are plain lines on standard output.
class WSInternalConn : public std::enable_shared_from_this<WSInternalConn> {
 public:
  WSInternalConn(Switchboard& board, std::shared_ptr<WSConn> conn);

  Switchboard& Board;
  std::shared_ptr<WSConn> Conn;

  // Runs the write loop beside the read loop; returns when reading ends,
  // after telling the write loop to stop taking messages.
  boost::asio::awaitable<void> Listen();
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop();

  // The relay is shutting down: the write loop takes no more visitor
  // messages and ends with a close 1001. Safe from any thread.
  void GoAway();

 private:
  // The most replies of this backend waiting for their commit at once, in
  // number and in bytes; the read loop waits for one to end before it routes
  // another. A commit waits only for the database, never for a visitor.
  static constexpr int kMaxCommits = 256;
  static constexpr size_t kMaxCommitBytes = 64 << 20;
  // How long a backend going away must have been quiet before its close:
  // the WebSocket layer drops what comes after a close it sent.
  static constexpr std::chrono::milliseconds kQuietBeforeClose{250};
  // The most a backend going away may take before it is cut.
  static constexpr std::chrono::seconds kGoAwayGrace{5};

  // The "send error:" line of a refused reply.
  void SendError(const Error& error);

  static boost::asio::awaitable<void> CommitReply(std::shared_ptr<WSInternalConn> self, PendingReply reply);

  // The write loop's one wake-up: a visitor message for a backend, a tick,
  // or the end of reading.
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
  ConnectionSet::Membership membership_;
  // Replies handed to CommitReply and not finished; commit_done_ is poked
  // as each ends.
  int commits_ = 0;
  size_t commit_bytes_ = 0;
  AsyncSignal commit_done_;
};

// Runs a backend connection upgraded on the internal listener to its end.
boost::asio::awaitable<void> ServeBackendChannel(Switchboard& board, std::shared_ptr<WSConn> conn);

}  // namespace quorvel
