#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "log/logger.hpp"
#include "server/net/fifo.hpp"
#include "server/net/out_queue.hpp"
#include "server/net/redis_url.hpp"
#include "server/net/unfinished_bytes.hpp"
#include "server/relay/backend_events.hpp"
#include "server/relay/backend_frames.hpp"
#include "server/relay/backend_queue.hpp"
#include "server/relay/channel_timing.hpp"
#include "server/relay/backlog.hpp"
#include "server/relay/cluster_signer.hpp"
#include "server/relay/connection_set.hpp"
#include "server/relay/hold_book.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/operator_desk.hpp"
#include "server/relay/pending_reply.hpp"
#include "server/relay/readiness.hpp"
#include "server/relay/relay_metrics.hpp"
#include "server/relay/stream_book.hpp"
#include "server/relay/visitor_endpoint.hpp"
#include "server/relay/visitor_limits.hpp"
#include "server/store/store.hpp"

namespace quorvel {

class ReplyRouter;
struct ReplyRouterPresence;

// The relay's switchboard: every message's way between the two channels
// goes through it, and it alone holds what the ways share (the sessions'
// live connections, the backends' queue and backlog, the visitors' daily
// quotas, the store, and the link to other relays). The channels are
// adapters that turn frames into its verbs and its answers into frames.
//
// What it guarantees:
// - Nothing is handed on before it is stored. A visitor message is stored
//   (with its session's raised counter and its waiting record, in one
//   transaction) before it is queued for a backend; a reply is numbered and
//   stored before it is sealed for a visitor or sent to another relay.
// - Per session order. A visitor's messages reach the backends in the order
//   they were stored. A session's replies are numbered in the order the
//   backends' frames were routed, and queued for its visitor in that order:
//   a reply holds its connection's lock from routing until queued.
// - At least once to backends. A message leaves the waiting records only
//   once it was written to a backend's socket; what a backend took and did
//   not write goes back to the front, and what waits when the relay stops is
//   offered again at the next start (or by another relay of a shared store).
// - A reply goes to the session it addresses, and only there: to the
//   connection that has that session open, to the relay that has it (relays
//   joined by Redis), or into the session's history for its next visit.
// - A deleted conversation is gone for the backends too: its messages still
//   queued or in the backlog are taken out with its rows.
//
// What it costs: one transaction per visitor message and per reply (the
// stores group concurrent ones into one commit); per live session, one
// entry in the hub; the backends' queue holds at most kQueueItems messages
// and kQueueBytes bytes, and visitors wait for room beyond that.
//
// What it refuses: a reply for a session that does not exist, a visitor
// message over its session's daily quota, and anything at all once a
// shutdown has begun (the store keeps what arrived before).
class Switchboard {
 public:
  // Room for visitor messages waiting for a backend: visitors wait beyond
  // it, so that a relay without backends holds a bounded amount in memory
  // while the rest waits in the store.
  static constexpr size_t kQueueItems = 16;
  static constexpr size_t kQueueBytes = 16 << 20;
  // A relay of its own store with no backend at all (the operators answer,
  // or the bot is away) keeps what visitors send meanwhile aside, stored,
  // up to these bounds, rather than make every visitor wait once the queue
  // is full: the first backend to come takes them first.
  static constexpr size_t kParkedItems = 65536;
  static constexpr size_t kParkedBytes = 64 << 20;

  Switchboard(quorvel::Logger logger, VisitorLimits limits);
  ~Switchboard();
  Switchboard(const Switchboard&) = delete;
  Switchboard& operator=(const Switchboard&) = delete;

  // ---- Set-up and shutdown, by the relay.

  // Opens the store (PostgreSQL at `database_url` when set, else the SQLite
  // file `db_name`) and brings its schema up to date.
  Status OpenStore(const std::string& db_name, const std::string& database_url, size_t connections);
  // Relays joined by Redis: replies for sessions bound elsewhere are routed
  // through it, signed with `signer`'s key.
  void JoinCluster(boost::asio::io_context& io, RedisUrl url, ClusterSigner signer);
  // Finds what waits for a backend (a store of one relay: what an earlier
  // run left; a shared store: what the relays hand each other). Pages load
  // on `executor`. Logs and returns false when the store cannot be read.
  bool StartHandOff(const boost::asio::any_io_executor& executor);
  // A connection of either channel is live while it holds the membership;
  // `go_away` asks it to end with 1001, from any thread.
  ConnectionSet::Membership Enter(ConnectionSet::Kind kind, std::function<void()> go_away);
  // Stops taking work: visitors waiting for room on the backends' queue
  // stop waiting (their messages stay stored), and every connection is
  // asked to go away; how many were asked.
  ConnectionSet::Count BeginShutdown();
  bool ShuttingDown() const { return shutting_down_; }
  size_t ConnectionsLeft() const { return connections_.Size(); }
  // Blocking, for a shutdown: what this relay claimed and did not write goes
  // back to the other relays, and the store finishes what it holds. How
  // many messages wait for a backend then, -1 when they cannot be counted.
  int64_t SettleWaiting();
  // With every loop stopped: lets go of connections, the queue and the
  // cluster link while the loops still exist.
  void Teardown();

  // ---- The visitor channel.

  // A session made by a handshake is stored.
  boost::asio::awaitable<Status> CreateSession(const SessionRow& row);
  boost::asio::awaitable<Result<std::optional<SessionRow>>> FindSession(const Uuid& id);
  // `session` is open on `endpoint` from now on: its replies go there. The
  // session the endpoint held before is no longer routed to it.
  void Bind(const Uuid& session, const std::shared_ptr<VisitorEndpoint>& endpoint);
  // The connection has ended (or was let go): its session is routed to it
  // no more.
  void Leave(const VisitorEndpoint& endpoint);
  // The newest messages of a session, newest first, contents above a few
  // kilobytes left to MessageContent.
  boost::asio::awaitable<Result<std::vector<HistoryRow>>> History(const Uuid& session);
  boost::asio::awaitable<Result<std::optional<std::string>>> MessageContent(const std::string& id);

  // What became of a visitor message.
  struct Accepted {
    enum class Kind : uint8_t {
      kStored,         // stored, and handed on
      kAlreadyStored,  // its number was stored before: nothing written
      kOverQuota,      // over its session's bytes per day: nothing written
      kNotStored,      // the store failed: nothing written
    };
    Kind kind = Kind::kStored;
    uint64_t stored_seq_in = 0;  // kAlreadyStored: the session's stored counter
    std::optional<Error> error;  // kNotStored
  };
  // Charges the session's quota, stores the message, then queues it for a
  // backend (waiting for room while the queue is full) or, on a shared
  // store without a backend here, leaves it to the relays that have one.
  boost::asio::awaitable<Accepted> AcceptVisitorMessage(std::shared_ptr<Message> message);
  // Deletes a session with its messages, on the request of `endpoint`,
  // which has it open; nothing of it is handed to a backend afterwards. How
  // many messages went.
  boost::asio::awaitable<Result<int64_t>> DeleteConversation(const Uuid& session, const VisitorEndpoint& endpoint);

  // ---- The backend channel.

  // A backend's wake-up signal, poked whenever there may be a message for
  // it; it takes with TakeNext. Removed before the signal goes.
  void AddBackend(AsyncSignal* wake);
  void RemoveBackend(AsyncSignal* wake);
  // What a backend took: the message, and where it goes back to if it is
  // not written. No message: wait for the next wake-up.
  struct Taken {
    std::shared_ptr<Message> message;
    bool from_backlog = false;
    bool from_parked = false;
  };
  // What waited longest: what the store had waiting first, then what
  // visitors sent since.
  Taken TakeNext();
  // Written to a backend's socket: no longer waiting.
  void Handed(const Message& message);
  // Taken and not written: back to the front, for the next backend (during
  // a shutdown it waits in the store only).
  void Untaken(Taken taken);

  // Where a backend's reply goes: the connection that has its session open
  // here, holding its lock; or nowhere yet. Never fails.
  boost::asio::awaitable<PendingReply> RouteReply(BackendReply reply);
  // Numbers and stores the reply under the session it addresses, then
  // seals and queues it on the live connection, forwards it to the relay
  // that has the session, or leaves it in the history. Replies routed in
  // turn may be filed concurrently: the store keeps their order.
  boost::asio::awaitable<std::optional<ReplyRefused>> FileReply(PendingReply reply);
  // A reply another relay stored for a session that may be open here.
  boost::asio::awaitable<void> DeliverForwarded(Message reply, StreamEnd ends);

  // ---- Streams, typing and events.

  // A piece of a reply being streamed: kept with its stream, then shown to
  // the session's visitor if it is here. Refused over a stream's bounds.
  boost::asio::awaitable<std::optional<ReplyRefused>> StreamPiece(const BackendReply& piece);
  // The backend's typing, shown to the session's visitor if it is here.
  boost::asio::awaitable<void> Typing(const Uuid& session, bool typing);
  // The session's streams still open here: tag and text so far.
  std::vector<std::pair<std::string, std::string>> OpenStreams(const Uuid& session) const {
    return streams_.OpenOf(session);
  }
  // Ends streams quiet for `timeout`, storing what they streamed, until a
  // shutdown. Started once, by the relay.
  boost::asio::awaitable<void> EndQuietStreams(std::chrono::seconds timeout);
  size_t StreamsOpen() const { return streams_.Open(); }
  // Backends connected with events.
  void AddEventListener(EventInbox* inbox);
  void RemoveEventListener(EventInbox* inbox);
  // Whether a backend here, or on another relay, takes events.
  bool WantsEvents() const;
  // No backend here or on another relay: a visitor who writes is told so.
  bool NobodyToAnswer() const;
  // What such a visitor is told.
  void SetAwayText(std::string text) { away_text_ = std::move(text); }
  const std::string& AwayText() const { return away_text_; }
  // A reply was written to its visitor's socket.
  void Delivered(const Uuid& session, uint64_t seq_num, std::string_view stream_id);

  // ---- The operators' consoles.

  // While an operator holds a conversation, its visitor's messages go to the
  // consoles only (stored without a waiting record, so that no backend gets
  // them, now or after the hand-back), and the backends' replies for it are
  // refused; the backends that take events hear of each take-over and
  // hand-back. Relays of one store share the holds (see HoldBook).

  // A console connection comes or goes.
  void ConsoleJoined(ConsoleLink* link);
  void ConsoleLeft(ConsoleLink* link);
  // Every console connection of the sign-in ends (the operator signed out).
  void SignedOut(const std::string& sign_in) { desk_.SignedOut(sign_in); }
  // The operator who holds the session, if one does.
  std::optional<std::string> HolderOf(const Uuid& session) const { return holds_.Holder(session); }
  // The newest conversations, as the console's "conversations" frame.
  boost::asio::awaitable<Result<std::string>> ConversationList();
  // A page of a conversation as a "history" frame: the newest messages, or
  // those before `before`.
  boost::asio::awaitable<Result<std::string>> ConversationPage(const Uuid& session, std::optional<Uuid> before);
  // An operator's reply: numbered, stored and sent like a backend's.
  boost::asio::awaitable<std::optional<ReplyRefused>> OperatorReply(const Uuid& session, const std::string& name,
                                                                    std::string text);
  // The operator takes the conversation over from the backends (`take`), or
  // hands it back. False for an unknown session.
  boost::asio::awaitable<Result<bool>> Hold(const Uuid& session, const std::string& name, bool take);
  // The visitor is typing, or stopped: for the consoles that show it.
  void VisitorTyping(const Uuid& session, bool typing);
  // Sends the changed conversations' list items to the consoles a few times
  // a second, and reads the store's holds again every few seconds, until a
  // shutdown. Started once, by the relay.
  boost::asio::awaitable<void> KeepConsolesCurrent();
  size_t Consoles() const { return desk_.Count(); }

  // ---- What the relay reports.

  const quorvel::Logger& Logger() const { return logger_; }
  const VisitorLimits& Limits() const { return limits_; }
  RelayMetrics& Metrics() { return metrics_; }
  const RelayMetrics& Metrics() const { return metrics_; }
  quorvel::Readiness& Readiness() { return readiness_; }
  ConnectionSet::Count Open() const { return connections_.Open(); }
  // Sessions with a live connection here.
  size_t LiveSessions() const { return hub_.Size(); }
  bool Routes(const Uuid& session) const { return hub_.Route(session) != nullptr; }
  // Null before OpenStore.
  const Store* StoreOf() const { return store_.get(); }
  Store* StoreOf() { return store_.get(); }
  // Null unless joined by Redis.
  const ReplyRouter* Router() const { return router_.get(); }
  // The bytes of visitor messages still arriving, shared by every visitor
  // connection, against Limits().MaxUnfinishedBytes.
  UnfinishedBytes& UnfinishedVisitorBytes() { return unfinished_visitor_bytes_; }
  // Runs the store's readiness probe until a shutdown.
  boost::asio::awaitable<void> ProbeStore();

 private:
  // A session came into the hub or left it.
  void OnHubChange(const Uuid& session, Hub::Change change);
  // A message stored in a conversation: to the consoles here, and to the
  // other relays' consoles.
  void NoteForConsoles(const MessageRow& row);
  // A note from another relay (ReplyRouter::PublishDesk).
  void OnDeskNote(const std::string& note);
  boost::asio::awaitable<void> ShowForwardedMessage(Uuid session, Uuid id, std::string author);
  // The list item of a conversation, with its "online" as known here.
  std::string ItemOf(const ConversationRow& row);
  // The relay's presence for the others, as the router asks for it.
  ReplyRouterPresence PresenceHere() const;
  // An event to the backends that take events, here and on other relays.
  void Emit(std::string frame);
  // Shows a piece or typing to the session's connection here; false when
  // the session has none here.
  boost::asio::awaitable<bool> ShowPiece(const Uuid& session, const std::string& tag, std::string_view text);
  boost::asio::awaitable<bool> ShowTyping(const Uuid& session, bool typing);
  // Forgets deleted sessions a while after their deletion.
  void PruneDeletedLocked(std::chrono::steady_clock::time_point now);
  bool RecentlyDeleted(const Uuid& session);

  quorvel::Logger logger_;
  const VisitorLimits limits_;
  RelayMetrics metrics_;
  quorvel::Readiness readiness_;
  std::atomic<bool> shutting_down_ = false;
  std::shared_ptr<Store> store_;
  Hub hub_;
  BackendQueue queue_{kQueueItems, kQueueBytes};
  BackendQueue parked_{kParkedItems, kParkedBytes};
  Backlog backlog_;
  SessionQuota quota_;
  UnfinishedBytes unfinished_visitor_bytes_;
  ConnectionSet connections_;
  std::unique_ptr<ReplyRouter> router_;
  StreamBook streams_{StreamBook::Bounds{.stream_bytes = kMaxBackendFrame}};
  EventListeners events_;
  HoldBook holds_;
  OperatorDesk desk_;
  // Where notes from other relays are read from the store; set by
  // KeepConsolesCurrent.
  std::optional<boost::asio::any_io_executor> console_executor_;
  std::mutex console_executor_mu_;
  // Backends connected here.
  std::atomic<size_t> backends_ = 0;
  std::string away_text_;
  // Sessions deleted lately, for a page of waiting messages that was read
  // from the store before their deletion and arrives after it. Bounded in
  // time and in number.
  std::mutex deleted_mu_;
  std::unordered_map<Uuid, std::chrono::steady_clock::time_point> deleted_;
  Fifo<std::pair<Uuid, std::chrono::steady_clock::time_point>> deleted_order_;
};

}  // namespace quorvel
