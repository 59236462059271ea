#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/session.hpp"
#include "core/uuid.hpp"
#include "log/logger.hpp"
#include "server/net/async_mutex.hpp"
#include "server/net/fifo.hpp"
#include "server/net/out_queue.hpp"
#include "server/net/ws_behavior.hpp"
#include "server/net/ws_event_conn.hpp"
#include "server/relay/channel_timing.hpp"
#include "server/relay/close_policy.hpp"
#include "server/relay/connection_set.hpp"
#include "server/relay/visitor_endpoint.hpp"
#include "server/relay/visitor_limits.hpp"
#include "server/relay/visitor_protocol.hpp"

namespace quorvel {

class Switchboard;

// How visitor connections behave: the WebSocket defaults (a ping every 20 s,
// a minute without a pong, 10 s per frame, 5 s to answer a close the relay
// starts after what is still queued, 1 s for a visitor let go of at once),
// and messages up to kMaxVisitorFrame, which bounds what one visitor can
// make the relay hold.
inline constexpr WSBehavior kVisitorBehavior{.max_message = kMaxVisitorFrame};

// The most a visitor connection holds queued for its visitor, in bytes (one
// text larger than that is still taken alone). A visitor that reads slower
// than its replies come is closed at this bound rather than held in memory;
// its replies are stored and come back in the history when it resumes.
inline constexpr size_t kMaxQueuedBytes = 1 << 20;

// One visitor's connection on the visitor channel, driven by events on the
// connection's strand: an adapter between the visitor's frames and the
// switchboard's verbs. It holds what belongs to the visitor alone: the
// session's keys and counters, the queue of frames for the visitor, and the
// handshake. The visitor's frames are handled one at a time
// (handshakes, messages), each by a coroutine that lives while it is
// handled; a writer, the only one, runs while there is something to send
// (the replies and history queued for it, the connection's control frames
// and pings). An idle visitor holds neither: only its state and its
// connection's wait on its socket and places in the loop's timer wheel.
class WSWebConn : public std::enable_shared_from_this<WSWebConn>, public WSEventConn::Owner, public VisitorEndpoint {
 public:
  WSWebConn(Switchboard& board, std::shared_ptr<WSEventConn> conn);

  // Starts reading and pinging; the connection then lives until its
  // reading has ended and its writer has sent what was queued.
  void Start();

  // VisitorEndpoint: replies from the backends, through the switchboard.
  boost::asio::awaitable<std::optional<AsyncMutex::Guard>> HoldFor(const Uuid& session) override;
  Status SealAndQueue(Message reply, const StreamEnd& ends) override;
  Status QueueStreamPiece(const std::string& tag, std::string_view text, bool whole) override;
  void QueueTyping(bool typing) override;
  // What is queued is sent, then a close 1001. Safe from any thread.
  void GoAway() override;

 private:
  // One frame from the visitor: a handshake command or a message.
  boost::asio::awaitable<Status> ParseIncoming(std::string text);
  boost::asio::awaitable<Status> CreateSession(std::string client_key);
  // Deletes the session open on this connection with all its messages, and
  // answers "/deleted:<id>".
  boost::asio::awaitable<Status> DeleteConversation(std::string argument);
  boost::asio::awaitable<Status> LoadSession(std::string argument);
  // `stored` is false for a session made just now, whose row is written
  // only afterwards: it has no history to look up.
  boost::asio::awaitable<Status> OpenSession(std::shared_ptr<quorvel::Session> session, std::string client_key,
                                             bool stored = true);
  boost::asio::awaitable<Status> CreateIncomingMessage(std::string content, uint64_t seq_num, std::string metadata,
                                                       std::vector<uint8_t> salt);
  // Queues a frame without waiting; a visitor that is not keeping up is
  // closed instead. `position`: as OutQueue::Offer.
  void Deliver(std::string json, uint64_t* position = nullptr);
  // Shows a session's streams still being written to a client that opens
  // it mid-stream; lock_ held.
  void ShowOpenStreams(const Uuid& session);
  // The backends hear that a reply reached the visitor once the frame at
  // `position` has been written.
  void NoteDelivery(uint64_t position, const Uuid& session, uint64_t seq_num, std::string stream_id);
  // A text frame was written: the deliveries it completes are told.
  void CountWritten();

  void OnMessage(std::string text) override;
  void OnReadEnd(WSError why) override;
  void OnWriteWanted() override;
  void OnOverBudget() override;

  boost::asio::awaitable<void> HandleMessage(std::string text);
  // Reading is over: out of the switchboard, and the queue closed so that the writer ends
  // once it has sent what is queued.
  void Finish();
  // From any thread: the writer is to run.
  void WakeWriter();
  void StartWriter();
  boost::asio::awaitable<void> WriteLoop();

  // Ends the connection: no more frames are handled, and the visitor gets
  // the close that the policy gives for `why` after what is queued.
  void End(CloseWhy why);
  // Ends the connection of a visitor over a limit, with a warning.
  void OverLimit(CloseWhy why);
  // Lets go of a visitor whose queue is over its bound: out of the hub at
  // once, what is queued dropped, the policy's close if its socket still
  // takes one, and the socket closed within a second. Safe from any strand.
  void NotKeepingUp();
  // Replays the session's history (up to 30 messages, oldest first),
  // sending each message as the queue takes it.
  boost::asio::awaitable<Status> ReplayHistory(bool stored);

  Switchboard& board_;
  std::shared_ptr<WSEventConn> conn_;
  std::shared_ptr<OutQueue> out_;
  // The session this connection opened last; none before a handshake. Only
  // the handling of the visitor's frames replaces it.
  std::shared_ptr<quorvel::Session> session_;
  quorvel::Logger logger_;
  // Guards session_, logger_ and the session's SeqOut against replies that
  // arrive through other connections. Held across co_await, so it is async.
  AsyncMutex lock_;
  // The logger of the connection before any handshake: each session's
  // logger is made from it.
  quorvel::Logger base_logger_;
  uint64_t sessions_opened_ = 0;
  // What the client takes beyond messages, as it said before its handshake.
  // Under lock_.
  VisitorFeatures features_;
  // Pieces of streams sent under the current key: each is sealed under the
  // next number, so that no nonce repeats under one key. Under lock_.
  uint64_t pieces_sent_ = 0;
  // Replies queued whose writing the backends are to hear of, by their place
  // in the queue, and the count of texts written.
  struct Delivery {
    uint64_t position;
    Uuid session;
    uint64_t seq_num;
    std::string stream_id;
  };
  std::mutex deliveries_mu_;
  Fifo<Delivery> deliveries_;
  uint64_t written_ = 0;
  // Set by End and NotKeepingUp: the frames still arriving are not handled.
  std::atomic<bool> ending_ = false;
  ConnectionSet::Membership membership_;
  std::atomic<bool> wake_posted_ = false;
  bool writer_running_ = false;
  bool writer_ended_ = false;
  bool finished_ = false;
};

// Starts a visitor connection upgraded on the public listener.
void ServeVisitorChannel(Switchboard& board, std::shared_ptr<WSEventConn> conn);

}  // namespace quorvel
