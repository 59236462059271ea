#include "server/relay/switchboard.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_writer.hpp"
#include "server/relay/reply_router.hpp"
#include "server/store/open_store.hpp"

namespace quorvel {

namespace {

// How long, and how many, deleted sessions are remembered for pages of
// waiting messages already on their way from the store: a page takes
// milliseconds.
constexpr auto kDeletedMemory = std::chrono::seconds(60);
constexpr size_t kDeletedMemoryItems = 10'000;

}  // namespace

Switchboard::Switchboard(quorvel::Logger logger, VisitorLimits limits)
    : logger_(std::move(logger)), limits_(limits) {
  unfinished_visitor_bytes_.SetLimit(limits_.MaxUnfinishedBytes);
  hub_.Observe([this](const Uuid& session, Hub::Change change) { OnHubChange(session, change); });
}

void Switchboard::OnHubChange(const Uuid& session, Hub::Change change) {
  if (router_) {
    if (change == Hub::Change::kBound) {
      router_->Bind(session);
    } else {
      router_->Unbind(session);
    }
  }
  // The consoles show who is online, here or elsewhere.
  if (change != Hub::Change::kTakenOver) {
    desk_.Mark(session);
    if (router_ && router_->OthersHaveConsoles()) {
      router_->PublishDesk(JsonWriter()
                               .String("type", "online")
                               .String("session_id", session.String())
                               .Bool("online", change == Hub::Change::kBound)
                               .Finish());
    }
  }
  // A session taken over by another relay is still online, there.
  if (!WantsEvents()) return;
  if (change == Hub::Change::kBound) Emit(VisitorOnlineEvent(session));
  if (change == Hub::Change::kLeft) Emit(VisitorOfflineEvent(session));
}

void Switchboard::Emit(std::string frame) {
  if (router_ && router_->OthersListen()) router_->PublishEvent(frame);
  events_.Broadcast(frame);
}

bool Switchboard::WantsEvents() const { return events_.Any() || (router_ && router_->OthersListen()); }

void Switchboard::AddEventListener(EventInbox* inbox) {
  if (events_.Add(inbox) == 1 && router_) router_->PresenceChanged();
}

void Switchboard::RemoveEventListener(EventInbox* inbox) {
  if (events_.Remove(inbox) == 0 && router_) router_->PresenceChanged();
}

bool Switchboard::NobodyToAnswer() const {
  return backends_.load() == 0 && !desk_.Any() && !(router_ && router_->OthersAnswer());
}

ReplyRouterPresence Switchboard::PresenceHere() const {
  return ReplyRouterPresence{events_.Any(), backends_.load() > 0, desk_.Any()};
}

Switchboard::~Switchboard() = default;

// ---- Set-up and shutdown.

Status Switchboard::OpenStore(const std::string& db_name, const std::string& database_url, size_t connections) {
  Result<std::shared_ptr<Store>> db = quorvel::OpenStore(db_name, database_url, connections);
  if (!db) return db.Err();
  store_ = std::move(*db);
  return std::nullopt;
}

void Switchboard::JoinCluster(boost::asio::io_context& io, RedisUrl url, ClusterSigner signer) {
  ReplyRouterHooks hooks{
      .evict = [this](const Uuid& session) { hub_.Evict(session); },
      .deliver = [this](Message reply, StreamEnd ends) { return DeliverForwarded(std::move(reply), std::move(ends)); },
      .piece = [this](Uuid session, std::string tag, std::string text) -> boost::asio::awaitable<void> {
        co_await ShowPiece(session, tag, text);
      },
      .typing = [this](Uuid session, bool typing) -> boost::asio::awaitable<void> { co_await ShowTyping(session, typing); },
      .event = [this](const std::string& frame) { events_.Broadcast(frame); },
      .presence = [this] { return PresenceHere(); },
      .desk = [this](const std::string& note) { OnDeskNote(note); },
  };
  router_ = std::make_unique<ReplyRouter>(io, std::move(url), std::move(signer), logger_, readiness_, store_,
                                          std::move(hooks));
  router_->Start();
}

bool Switchboard::StartHandOff(const boost::asio::any_io_executor& executor) {
  auto wake = [this] { queue_.Takers().WakeAll(); };
  if (store_->Shared()) {
    // Relays on one store: what waits is claimed a page at a time by the
    // relays with backends, whenever the store says there may be some.
    backlog_.StartShared(store_, executor, wake, logger_, &metrics_.Waiting);
    store_->WatchWaiting([this] { backlog_.Poke(); }, [this] { return !queue_.Takers().Empty(); });
    return true;
  }
  Result<Store::Waiting> waiting = store_->WaitingNow();
  if (!waiting) {
    logger_.Error("cannot connect database", "error", waiting.Err());
    return false;
  }
  if (waiting->Count > 0) logger_.Info("messages waiting for a backend", "count", waiting->Count);
  metrics_.Waiting.Set(waiting->Count);
  backlog_.Start(store_, executor, waiting->LastPosition, wake, logger_);
  return true;
}

ConnectionSet::Membership Switchboard::Enter(ConnectionSet::Kind kind, std::function<void()> go_away) {
  return connections_.Enter(kind, std::move(go_away));
}

ConnectionSet::Count Switchboard::BeginShutdown() {
  shutting_down_ = true;
  queue_.Cancel();
  return connections_.GoAwayAll();
}

int64_t Switchboard::SettleWaiting() {
  store_->ReleaseClaims();
  Result<Store::Waiting> waiting = store_->WaitingNow();
  return waiting ? waiting->Count : -1;
}

void Switchboard::Teardown() {
  // Database work still under way hands its result back into the stopped
  // loops, which must still exist then.
  if (store_) store_->Drain();
  // A visitor waiting for room completes into its stopped loop and goes
  // with it; connections still bound go while their loops still exist.
  queue_.Cancel();
  hub_.Clear();
  router_.reset();
}

boost::asio::awaitable<void> Switchboard::ProbeStore() { return readiness_.Probe(*store_, shutting_down_); }

// ---- The visitor channel.

boost::asio::awaitable<Status> Switchboard::CreateSession(const SessionRow& row) {
  Status stored = co_await store_->CreateSession(row);
  if (!stored) metrics_.SessionsCreated.Add();
  co_return stored;
}

boost::asio::awaitable<Result<std::optional<SessionRow>>> Switchboard::FindSession(const Uuid& id) {
  co_return co_await store_->FindSession(id.String());
}

void Switchboard::Bind(const Uuid& session, const std::shared_ptr<VisitorEndpoint>& endpoint) {
  hub_.Bind(session, endpoint);
}

void Switchboard::Leave(const VisitorEndpoint& endpoint) { hub_.Unbind(endpoint); }

boost::asio::awaitable<Result<std::vector<HistoryRow>>> Switchboard::History(const Uuid& session) {
  // History contents up to this size come with the history's one query;
  // larger ones are loaded one at a time as the replay reaches them.
  constexpr size_t kInlineHistoryBytes = 16 * 1024;
  co_return co_await store_->LoadRecentMessages(session.String(), kInlineHistoryBytes);
}

boost::asio::awaitable<Result<std::optional<std::string>>> Switchboard::MessageContent(const std::string& id) {
  co_return co_await store_->LoadMessageContent(id);
}

boost::asio::awaitable<Switchboard::Accepted> Switchboard::AcceptVisitorMessage(std::shared_ptr<Message> message) {
  const Uuid session = message->SessionId;
  const uint64_t size = message->Content.size() + message->Metadata.size();
  if (!quota_.Charge(session, size, limits_.MaxSessionBytesPerDay)) co_return Accepted{Accepted::Kind::kOverQuota, 0, std::nullopt};

  // Stored with the session's raised counter and its place among the
  // messages waiting for a backend, all or nothing. The counter is raised
  // only if the row's is lower: a message another connection of the same
  // session stored already (a client resending after a reconnect) is not
  // stored twice. On a store shared with other relays, a relay without a
  // backend leaves the message to one that has.
  // A conversation an operator holds goes to the consoles only.
  const bool held = holds_.Held(session);
  const bool hand_here = !held && (!store_->Shared() || !queue_.Takers().Empty());
  const Handing handing = held ? Handing::kNobody : hand_here ? Handing::kHere : Handing::kAnyRelay;
  MessageRow row = RowOf(*message);
  Result<std::optional<uint64_t>> stored = co_await store_->StoreVisitorMessage(row, handing);
  if (!stored) {
    quota_.Refund(session, size);
    co_return Accepted{Accepted::Kind::kNotStored, 0, stored.Err()};
  }
  if (stored->has_value()) {
    quota_.Refund(session, size);
    co_return Accepted{Accepted::Kind::kAlreadyStored, **stored, std::nullopt};
  }
  metrics_.MessagesIn.Add();
  NoteForConsoles(row);
  if (!hand_here) co_return Accepted{};
  metrics_.Waiting.Add(1);
  // No backend at all, and nothing queued before it (a session's messages
  // keep their order): kept aside for the first backend to come.
  if (!store_->Shared() && queue_.Takers().Empty() && queue_.Size() == 0 && parked_.TryPush(message)) {
    queue_.Takers().WakeAll();
    co_return Accepted{};
  }
  // With no backend connected and the queue full this waits, holding no
  // lock and no transaction. A wait that a shutdown ends leaves the message
  // waiting in the store, for the next start; one that a deletion ends has
  // nothing left to hand on.
  co_await queue_.Push(std::move(message));
  co_return Accepted{};
}

boost::asio::awaitable<Result<int64_t>> Switchboard::DeleteConversation(const Uuid& session,
                                                                        const VisitorEndpoint& endpoint) {
  Result<int64_t> deleted = co_await store_->DeleteSession(session.String());
  if (!deleted) co_return deleted;
  {
    std::lock_guard lock(deleted_mu_);
    const auto now = std::chrono::steady_clock::now();
    PruneDeletedLocked(now);
    if (deleted_.emplace(session, now).second) deleted_order_.push_back({session, now});
  }
  const size_t dropped = queue_.Drop(session) + parked_.Drop(session) + backlog_.Drop(session);
  streams_.Forget(session);
  metrics_.Waiting.Add(-static_cast<int64_t>(dropped));
  // The connection keeps no session: replies for it are refused from now.
  hub_.Unbind(endpoint);
  co_return deleted;
}

void Switchboard::PruneDeletedLocked(std::chrono::steady_clock::time_point now) {
  while (!deleted_order_.empty() &&
         (deleted_order_.front().second + kDeletedMemory < now || deleted_order_.size() > kDeletedMemoryItems)) {
    auto it = deleted_.find(deleted_order_.front().first);
    if (it != deleted_.end() && it->second == deleted_order_.front().second) deleted_.erase(it);
    deleted_order_.pop_front();
  }
}

bool Switchboard::RecentlyDeleted(const Uuid& session) {
  std::lock_guard lock(deleted_mu_);
  if (deleted_.empty()) return false;
  PruneDeletedLocked(std::chrono::steady_clock::now());
  return deleted_.contains(session);
}

// ---- The backend channel.

void Switchboard::AddBackend(AsyncSignal* wake) {
  queue_.Takers().Add(wake);
  if (++backends_ == 1 && router_) router_->PresenceChanged();
}

void Switchboard::RemoveBackend(AsyncSignal* wake) {
  queue_.Takers().Remove(wake);
  if (--backends_ == 0 && router_) router_->PresenceChanged();
}

Switchboard::Taken Switchboard::TakeNext() {
  while (true) {
    Taken taken;
    // What the store had waiting goes first, oldest first.
    Backlog::Taken from_store = backlog_.TryTake();
    if (std::holds_alternative<Backlog::Wait>(from_store)) return taken;
    if (auto* message = std::get_if<std::shared_ptr<Message>>(&from_store)) {
      taken.message = std::move(*message);
      taken.from_backlog = true;
    } else if ((taken.message = parked_.TryTake())) {
      taken.from_parked = true;
    } else {
      taken.message = queue_.TryTake();
    }
    if (taken.message && RecentlyDeleted(taken.message->SessionId)) {
      metrics_.Waiting.Add(-1);
      continue;
    }
    // Taken over by an operator after it was stored: the consoles have it,
    // and no backend is to answer it.
    if (taken.message && holds_.Held(taken.message->SessionId)) {
      Handed(*taken.message);
      continue;
    }
    return taken;
  }
}

void Switchboard::Handed(const Message& message) {
  metrics_.Waiting.Add(-1);
  store_->MarkDelivered(message.Id.String());
}

void Switchboard::Untaken(Taken taken) {
  if (!taken.message) return;
  if (taken.from_backlog) {
    backlog_.Return(std::move(taken.message));
    queue_.Takers().WakeAll();
  } else if (taken.from_parked) {
    parked_.Return(std::move(taken.message));
    queue_.Takers().WakeAll();
  } else if (!shutting_down_) {
    queue_.Return(std::move(taken.message));
  }
}

boost::asio::awaitable<PendingReply> Switchboard::RouteReply(BackendReply reply) {
  PendingReply pending{reply.SessionId, std::move(reply.Content), std::move(reply.Metadata),
                       QuickRepliesJson(reply.Actions), {}, {}, nullptr, std::nullopt};
  if (reply.kind == BackendReply::Kind::kFinal) {
    std::string tag = streams_.Close(reply.SessionId, reply.StreamId);
    pending.Ends = StreamEnd{std::move(tag), std::move(reply.StreamId)};
  }
  if (std::shared_ptr<VisitorEndpoint> endpoint = hub_.Route(pending.Session)) {
    // A connection that ended or moved on meanwhile gives no lock: the reply
    // is filed for the session's next visit.
    if (std::optional<AsyncMutex::Guard> held = co_await endpoint->HoldFor(pending.Session)) {
      pending.Endpoint = std::move(endpoint);
      pending.Held.emplace(std::move(*held));
    }
  }
  co_return pending;
}

boost::asio::awaitable<std::optional<ReplyRefused>> Switchboard::FileReply(PendingReply pending) {
  // The row as stored; its number comes from the transaction.
  Message reply;
  reply.Id = NewUuidV4();
  reply.CreatedAt = std::chrono::system_clock::now();
  reply.SessionId = pending.Session;
  reply.IsResponse = true;
  reply.Content = std::move(pending.Content);
  reply.Metadata = std::move(pending.Metadata);
  reply.Actions = std::move(pending.Actions);
  // Relays joined by Redis: a reply for a session not live here is
  // numbered, stored and published in its session's turn, so that it leaves
  // after the session's replies numbered before it. (A live session's
  // replies keep their order by the connection's lock.)
  std::optional<SessionTurns::Turn> turn;
  if (!pending.Endpoint && router_) turn.emplace(co_await router_->ForwardTurn(pending.Session));
  MessageRow row = RowOf(reply);
  row.Operator = std::move(pending.Operator);
  Result<std::optional<uint64_t>> numbered = co_await store_->StoreReply(row);
  if (!numbered) {
    metrics_.SendErrorsStore.Add();
    co_return ReplyRefused{ReplyRefused::Why::kNotStored, numbered.Err()};
  }
  if (!numbered->has_value()) {
    metrics_.SendErrorsUnknownSession.Add();
    co_return ReplyRefused{ReplyRefused::Why::kUnknownSession,
                           Error("Cannot find connection for session: " + pending.Session.String())};
  }
  reply.SeqNum = **numbered;
  row.SeqNum = reply.SeqNum;
  metrics_.MessagesOut.Add();
  NoteForConsoles(row);

  if (!pending.Endpoint) {
    // Relays joined by Redis: the session may be bound on another one.
    if (router_) {
      Result<bool> forwarded = co_await router_->Forward(reply, pending.Ends);
      if (forwarded && *forwarded) co_return std::nullopt;
      if (!forwarded) {
        logger_.Warn("reply not forwarded", "session_id", pending.Session.String(), "error", forwarded.Err());
      }
    }
    logger_.Info("reply stored for later", "session_id", pending.Session.String(), "seq_num", reply.SeqNum);
    co_return std::nullopt;
  }
  // Stored: a reply that cannot be sealed now still comes in the history.
  if (Status err = pending.Endpoint->SealAndQueue(std::move(reply), pending.Ends)) {
    metrics_.SendErrorsStore.Add();
    co_return ReplyRefused{ReplyRefused::Why::kNotStored, *err};
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> Switchboard::DeliverForwarded(Message reply, StreamEnd ends) {
  std::shared_ptr<VisitorEndpoint> endpoint = hub_.Route(reply.SessionId);
  // Unbound meanwhile: the reply is stored and comes with the history.
  if (!endpoint) co_return;
  std::optional<AsyncMutex::Guard> held = co_await endpoint->HoldFor(reply.SessionId);
  if (!held) co_return;
  if (Status err = endpoint->SealAndQueue(std::move(reply), ends)) logger_.Error("send error", "error", *err);
}

// ---- Streams, typing and events.

boost::asio::awaitable<std::optional<ReplyRefused>> Switchboard::StreamPiece(const BackendReply& piece) {
  // With the session's visitor here, the piece is kept and queued under its
  // connection's lock, so that a connection showing the stream whole (it
  // opened the session mid-stream) reads the text with or without it, and
  // gets it queued after or not at all.
  std::shared_ptr<VisitorEndpoint> endpoint = hub_.Route(piece.SessionId);
  std::optional<AsyncMutex::Guard> held;
  if (endpoint) {
    if (std::optional<AsyncMutex::Guard> got = co_await endpoint->HoldFor(piece.SessionId)) held.emplace(std::move(*got));
  }
  std::string tag;
  if (std::optional<StreamBook::Refusal> refused =
          streams_.Append(piece.SessionId, piece.StreamId, piece.Content, std::chrono::steady_clock::now(), tag)) {
    co_return ReplyRefused{ReplyRefused::Why::kOverBound, std::move(refused->error)};
  }
  metrics_.StreamPieces.Add();
  if (piece.Content.empty()) co_return std::nullopt;
  if (held) {
    if (Status err = endpoint->QueueStreamPiece(tag, piece.Content, false)) {
      logger_.Error("stream piece not sent", "session_id", piece.SessionId.String(), "error", *err);
    }
    co_return std::nullopt;
  }
  // A visitor not here now is shown the stream whole when it opens the
  // session here, or its final reply; one on another relay gets it there.
  held.reset();
  const bool shown = co_await ShowPiece(piece.SessionId, tag, piece.Content);
  if (!shown && router_) co_await router_->ForwardPiece(piece.SessionId, tag, piece.Content);
  co_return std::nullopt;
}

boost::asio::awaitable<void> Switchboard::Typing(const Uuid& session, bool typing) {
  const bool shown = co_await ShowTyping(session, typing);
  if (!shown && router_) co_await router_->ForwardTyping(session, typing);
}

boost::asio::awaitable<bool> Switchboard::ShowPiece(const Uuid& session, const std::string& tag, std::string_view text) {
  std::shared_ptr<VisitorEndpoint> endpoint = hub_.Route(session);
  if (!endpoint) co_return false;
  std::optional<AsyncMutex::Guard> held = co_await endpoint->HoldFor(session);
  if (!held) co_return true;
  if (Status err = endpoint->QueueStreamPiece(tag, text, false)) {
    logger_.Error("stream piece not sent", "session_id", session.String(), "error", *err);
  }
  co_return true;
}

boost::asio::awaitable<bool> Switchboard::ShowTyping(const Uuid& session, bool typing) {
  std::shared_ptr<VisitorEndpoint> endpoint = hub_.Route(session);
  if (!endpoint) co_return false;
  std::optional<AsyncMutex::Guard> held = co_await endpoint->HoldFor(session);
  if (held) endpoint->QueueTyping(typing);
  co_return true;
}

boost::asio::awaitable<void> Switchboard::EndQuietStreams(std::chrono::seconds timeout) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!shutting_down_) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
    for (StreamBook::Expired& quiet : streams_.TakeQuiet(std::chrono::steady_clock::now() - timeout)) {
      metrics_.StreamsTimedOut.Add();
      logger_.Warn("stream timed out", "session_id", quiet.session.String(), "stream_id", quiet.id, "bytes",
                   quiet.text.size());
      if (quiet.text.empty()) continue;
      // Stored as far as it came, as if its backend had ended it so.
      BackendReply ended{BackendReply::Kind::kReply, std::move(quiet.text), {}, quiet.session, {}, {}, false};
      PendingReply pending = co_await RouteReply(std::move(ended));
      pending.Ends = StreamEnd{std::move(quiet.tag), std::move(quiet.id)};
      if (std::optional<ReplyRefused> refused = co_await FileReply(std::move(pending))) {
        logger_.Warn("timed out stream not stored", "session_id", quiet.session.String(), "error", refused->error);
      }
    }
  }
}

void Switchboard::Delivered(const Uuid& session, uint64_t seq_num, std::string_view stream_id) {
  if (WantsEvents()) Emit(DeliveredEvent(session, seq_num, stream_id));
}

}  // namespace quorvel
