#include "server/relay/ws_web_conn.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "log/console.hpp"
#include "server/net/http_session.hpp"
#include "server/relay/frame_reader.hpp"
#include "server/relay/visitor_protocol.hpp"
#include "server/relay/web_server.hpp"
#include "server/store/store.hpp"

namespace quorvel {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// How long a visitor that is let go for not keeping up has to take its close
// frame before its socket is closed.
constexpr auto kAbortGrace = std::chrono::seconds(1);
// How long a visitor the relay closes has to answer the close (after what is
// still queued for it), and how reads are paced meanwhile.
constexpr auto kEndGrace = std::chrono::seconds(5);
constexpr auto kEndingReadPause = std::chrono::milliseconds(50);
constexpr size_t kUpgradeOutRoom = 35;  // one handshake reply, 30 history frames and room for replies
// History contents up to this size come with the history's one query; larger
// ones are loaded one at a time as the replay reaches them.
constexpr size_t kInlineHistoryBytes = 16 * 1024;

}  // namespace

WSWebConn::WSWebConn(WebServer* server, std::shared_ptr<WSEventConn> conn)
    : Server(server),
      Conn(std::move(conn)),
      // The queue goes with the connection: nothing else keeps it.
      Out(std::make_shared<OutQueue>(kUpgradeOutRoom, kMaxQueuedBytes, [this] { WakeWriter(); })),
      lock_(Conn->get_executor()) {}

void WSWebConn::Start() {
  if (Server == nullptr || !Server->DB) throw Fault("WSWebConn: server/db not initialized");
  base_logger_ = Server->Logger.With("websocket", "web", "remote_addr", Conn->RemoteAddr());
  Logger = base_logger_;
  membership_ = Server->Connections.Enter(ConnectionSet::Kind::kVisitor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->GoAway();
  });
  Conn->SetFrameBudget([frames = RateBucket(Server->Limits.FramesPerSecond, Server->Limits.FrameBurst)]() mutable {
    return frames.Take();
  });
  Conn->ShareRoom(&Server->UnfinishedVisitorBytes);
  // Dropped unless its pongs keep coming.
  Conn->SetReadDeadline(steady_clock::now() + Server->Timing.ReadTimeout);
  ArmPing();
  Conn->StartReading(shared_from_this());
}

void WSWebConn::OnPong() { Conn->SetReadDeadline(steady_clock::now() + Server->Timing.ReadTimeout); }

void WSWebConn::OnMessage(std::string text) {
  auto self = shared_from_this();
  asio::co_spawn(
      Conn->get_executor(),
      [self, text = std::move(text)]() mutable { return self->HandleMessage(std::move(text)); },
      [self](std::exception_ptr fault) {
        if (!fault) return;
        ReportHandlerFault(self->Conn->RemoteAddr(), fault);
        self->Finish();
      });
}

asio::awaitable<void> WSWebConn::HandleMessage(std::string text) {
  if (!ending_) {
    if (Status refused = co_await ParseIncoming(std::move(text))) {
      Server->Metrics.ParseErrorsVisitor.Add();
      PrintLine("parse error: " + refused->Text());
    }
  }
  // Once the connection is ending, frames still on their way are read (the
  // visitor's answer to the close comes after them) but not handled, and
  // slowly: a visitor closed for flooding is held back by its own socket
  // instead of costing the relay what it sends.
  if (ending_) {
    asio::steady_timer pause(Conn->get_executor(), kEndingReadPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  Conn->ResumeReading();
}

void WSWebConn::OnReadEnd(WSError why) {
  if (!why.QuietReadEnd()) Logger.Error("read error", "error", why.text);
  Finish();
}

void WSWebConn::Finish() {
  if (finished_) return;
  finished_ = true;
  Server->Hub.Unbind(*this);
  Out->Close();
}

void WSWebConn::OnWriteWanted() { StartWriter(); }

void WSWebConn::OnOverBudget() {
  // A visitor already being closed has been told why.
  if (!ending_) OverLimit("frames per second", "too many messages");
}

void WSWebConn::WakeWriter() {
  if (wake_posted_.exchange(true)) return;
  asio::post(Conn->get_executor(), [self = shared_from_this()] {
    self->wake_posted_ = false;
    self->StartWriter();
  });
}

void WSWebConn::StartWriter() {
  if (writer_running_ || writer_ended_) return;
  writer_running_ = true;
  auto self = shared_from_this();
  asio::co_spawn(Conn->get_executor(), [self]() { return self->WriteLoop(); }, [self](std::exception_ptr fault) {
    if (!fault) return;
    // The writer is gone: release waiting producers and the socket.
    self->writer_running_ = false;
    self->writer_ended_ = true;
    self->Out->EndWriteLoop();
    self->StopPings();
    self->Conn->Close();
    ReportHandlerFault(self->Conn->RemoteAddr(), fault);
  });
}

asio::awaitable<void> WSWebConn::WriteLoop() {
  const ChannelTiming timing = Server->Timing;
  const auto deadline = [&timing] { return steady_clock::now() + timing.WriteTimeout; };
  bool close_socket = true;
  while (true) {
    // What reading asks for goes first: a pong, or the answer to a close.
    if (std::optional<WSEventConn::ControlFrame> control = Conn->TakeControlFrame()) {
      if (auto err = co_await Conn->WriteControl(*control, deadline())) {
        if (!err->QuietWriteEnd()) Logger.Error("write error", "error", err->text);
        break;
      }
      if (control->last) break;
      continue;
    }
    if (std::exchange(ping_wanted_, false)) {
      if (auto err = co_await Conn->WritePing(deadline())) {
        if (!err->QuietWriteEnd()) Logger.Error("ping error", "error", err->text);
        break;
      }
      continue;
    }
    if (std::optional<std::string> text = Out->TryPop()) {
      if (auto err = co_await Conn->WriteMessage(*text, deadline())) {
        if (!err->QuietWriteEnd()) Logger.Error("write error", "error", err->text);
        break;
      }
      continue;
    }
    if (Out->Drained()) {
      if (std::optional<CloseRequest> close = Out->TakeCloseRequest()) {
        if (auto err = co_await Conn->WriteClose(close->code, close->reason, deadline())) {
          if (!err->QuietWriteEnd()) Logger.Error("write error", "error", err->text);
        } else {
          // The visitor's answer, or the deadline, closes the socket.
          close_socket = false;
        }
      }
      break;
    }
    // Nothing to send for now: the writer ends until something comes.
    writer_running_ = false;
    co_return;
  }
  writer_running_ = false;
  writer_ended_ = true;
  Out->EndWriteLoop();
  StopPings();
  if (close_socket) Conn->Close();
}

void WSWebConn::ArmPing() {
  if (writer_ended_) return;
  // Kept by the wheel while armed: it holds the connection by address.
  Conn->Wheel().Schedule(ping_, steady_clock::now() + Server->Timing.PingInterval,
                                           shared_from_this());
}

void WSWebConn::StopPings() { ping_.Cancel(); }

void WSWebConn::OnPingDue(void* self) {
  auto* conn = static_cast<WSWebConn*>(self);
  if (conn->writer_ended_) return;
  conn->ping_wanted_ = true;
  conn->StartWriter();
  conn->ArmPing();
}

void WSWebConn::End(int code, std::string reason) {
  ending_ = true;
  Out->Close(CloseRequest{code, std::move(reason)});
  Conn->CloseBy(steady_clock::now() + kEndGrace);
}

void WSWebConn::GoAway() {
  asio::post(Conn->get_executor(), [self = shared_from_this()] { self->End(1001, "going away"); });
}

void WSWebConn::Deliver(std::string json) {
  if (Out->Offer(std::move(json)) == OutQueue::Offered::kFull) NotKeepingUp();
}

void WSWebConn::OverLimit(std::string_view limit, std::string reason) {
  Server->Metrics.VisitorsOverLimit.Add();
  Logger.Warn("visitor over limit", "limit", limit);
  End(1008, std::move(reason));
}

void WSWebConn::NotKeepingUp() {
  Server->Metrics.VisitorsNotKeepingUp.Add();
  ending_ = true;
  Logger.Warn("visitor not keeping up", "queued_bytes", Out->QueuedBytes());
  Server->Hub.Unbind(*this);
  Out->Abort(CloseRequest{1013, "not keeping up"});
  Conn->CloseBy(steady_clock::now() + kAbortGrace);
}

asio::awaitable<Status> WSWebConn::ParseIncoming(std::string text) {
  VisitorCommand command = ReadVisitorCommand(text);
  switch (command.kind) {
    case VisitorCommand::kCreate:
    case VisitorCommand::kOpen:
      if (sessions_opened_ >= Server->Limits.MaxSessionsPerConnection) {
        OverLimit("sessions per connection", "too many sessions");
        co_return std::nullopt;
      }
      {
        Status failed;
        if (command.kind == VisitorCommand::kCreate) {
          failed = co_await CreateSession(std::move(command.argument));
        } else {
          failed = co_await LoadSession(std::move(command.argument));
        }
        if (failed) Server->Metrics.HandshakeFailures.Add();
        co_return failed;
      }
    case VisitorCommand::kDelete:
      co_return co_await DeleteConversation(std::move(command.argument));
    case VisitorCommand::kUnknown:
      Logger.Warn("Unknown command", "command", command.argument);
      co_return std::nullopt;
    case VisitorCommand::kMessage:
      break;
  }

  Result<VisitorFrame> frame = ReadVisitorFrame(text);
  if (!frame) co_return frame.Err().Wrap("parsing Message JSON");
  if (frame->Content.empty()) co_return Error("parsing Message: content is empty");
  Result<std::vector<uint8_t>> salt = HexDecode(frame->Salt);
  if (!salt) co_return salt.Err();
  co_return co_await CreateIncomingMessage(std::move(frame->Content), frame->SeqNum, std::move(frame->Metadata),
                                           std::move(*salt));
}

asio::awaitable<Status> WSWebConn::CreateSession(std::string client_key) {
  auto session = std::make_shared<quorvel::Session>(NewSession());
  if (Status err = co_await OpenSession(session, std::move(client_key), false)) co_return err;
  const SessionRow row{session->Id.String(), session->CreatedAt, 0, 0, ""};
  Status stored = co_await Server->DB->CreateSession(row);
  if (stored) co_return stored;
  Server->Metrics.SessionsCreated.Add();
  Logger.Info("NEW SESSION CREATED");
  co_return std::nullopt;
}

asio::awaitable<Status> WSWebConn::LoadSession(std::string argument) {
  const size_t colon = argument.find(':');
  if (colon == std::string::npos) co_return Error("invalid format, expected session_id:pubkey");
  const std::string sent_id = argument.substr(0, colon);
  std::string client_key = argument.substr(colon + 1);
  Result<Uuid> id = ParseUuid(sent_id);
  if (!id) co_return id.Err();

  const std::string id_text = id->String();
  Result<std::optional<SessionRow>> found = co_await Server->DB->FindSession(id_text);
  if (!found) co_return found.Err();
  if (!found->has_value()) {
    Logger.Warn("session " + sent_id + " not found, creating a new one");
    co_return co_await CreateSession(std::move(client_key));
  }

  const SessionRow& row = **found;
  auto session = std::make_shared<quorvel::Session>();
  session->Id = *id;
  session->CreatedAt = row.CreatedAt;
  session->SeqInMax = row.SeqInMax;
  session->SeqOut = row.SeqOut;
  session->Metadata = row.Metadata;
  if (Status err = session->NewPrivkey()) throw Fault("NewPrivkey(): " + err->Text());
  if (Status err = co_await OpenSession(session, std::move(client_key))) {
    Logger.Error("session opening error", "error", *err);
    co_return err;
  }
  Server->Metrics.SessionsResumed.Add();
  Logger.Info("Session loaded");
  co_return std::nullopt;
}

asio::awaitable<Status> WSWebConn::OpenSession(std::shared_ptr<quorvel::Session> session, std::string client_key,
                                               bool stored) {
  Result<std::vector<uint8_t>> peer_key = Base64Decode(client_key);
  if (!peer_key) co_return peer_key.Err();
  Result<P256Point> server_key = session->Pubkey();
  if (!server_key) co_return server_key.Err();
  std::array<uint8_t, 32> salt{};
  if (Status err = FillRandom(salt)) throw Fault(err->Text());
  if (Status err = session->DeriveSharedKey(*peer_key, salt)) {
    Logger.Error("OpenSession() derive error", "error", *err);
    co_return err;
  }

  {
    AsyncMutex::Guard guard = co_await lock_.Lock();
    Session = session;
    // From the connection's own logger: one "session_id" however many
    // handshakes the connection makes.
    Logger = base_logger_.With("session_id", session->Id.String());
    Server->Hub.Bind(session->Id, shared_from_this());
    ++sessions_opened_;
    // Never waits while holding the lock: a reply routed here meanwhile
    // would wait on a visitor that does not read.
    switch (Out->Offer(SessionLine(*session, *server_key, salt))) {
      case OutQueue::Offered::kQueued:
        break;
      case OutQueue::Offered::kEnded:
        co_return Error("outgoing queue closed: the connection has ended");
      case OutQueue::Offered::kFull:
        NotKeepingUp();
        co_return Error("outgoing queue full: the visitor is not reading");
    }
  }
  co_return co_await ReplayHistory(stored);
}

asio::awaitable<Status> WSWebConn::DeleteConversation(std::string argument) {
  Result<Uuid> id = ParseUuid(argument);
  if (!id) co_return id.Err();
  // Only the connection that agreed the session's key may delete it.
  if (!Session || Session->Id != *id) co_return Error("delete: session " + id->String() + " is not open here");
  // No reply is half-way through for it meanwhile: they hold the lock.
  AsyncMutex::Guard guard = co_await lock_.Lock();
  const std::string id_text = id->String();
  Result<int64_t> deleted = co_await Server->DB->DeleteSession(id_text);
  if (!deleted) co_return deleted.Err();
  Server->Hub.Drop(*id, *this);
  Session = nullptr;
  Logger.Info("SESSION DELETED", "messages", *deleted);
  Logger = base_logger_;
  if (Out->Offer(DeletedLine(*id)) == OutQueue::Offered::kFull) NotKeepingUp();
  co_return std::nullopt;
}

asio::awaitable<Result<std::vector<HistoryRow>>> WSWebConn::LoadRecentMessages(bool stored) {
  const std::string session_id = Session->Id.String();
  Result<std::vector<HistoryRow>> rows = std::vector<HistoryRow>();
  if (stored) {
    rows = co_await Server->DB->LoadRecentMessages(session_id, kInlineHistoryBytes);
  }
  Logger.Info("LOADING RECENT MESSAGES");
  co_return rows;
}

asio::awaitable<Status> WSWebConn::ReplayHistory(bool stored) {
  Result<std::vector<HistoryRow>> recent = co_await LoadRecentMessages(stored);
  if (!recent) co_return recent.Err();
  // Oldest first. One message that cannot be read or sealed is skipped and
  // logged; it does not hide the ones after it.
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    HistoryRow& history = *it;
    const std::string id = history.Row.Id;
    auto skip = [&](const Error& why) { Logger.Error("history message skipped", "message_id", id, "error", why); };
    if (history.Problem) {
      skip(*history.Problem);
      continue;
    }
    if (!history.ContentLoaded) {
      Result<std::optional<std::string>> content = co_await Server->DB->LoadMessageContent(id);
      if (!content) {
        skip(content.Err());
        continue;
      }
      if (!content->has_value()) continue;  // deleted meanwhile
      history.Row.Content = std::move(**content);
    }
    Result<Message> message = MessageOf(std::move(history.Row));
    if (!message) {
      skip(message.Err());
      continue;
    }
    message->Session = Session;
    if (Status err = message->Encrypt()) {
      skip(*err);
      continue;
    }
    Result<std::string> json = message->ToJSON();
    if (!json) {
      skip(json.Err());
      continue;
    }
    // Waits while the visitor's queue is full: the history goes out as the
    // visitor takes it, never more than the queue's bound held at once.
    if (Status err = co_await Out->Push(std::move(*json))) co_return err;
  }
  co_return std::nullopt;
}

asio::awaitable<Status> WSWebConn::CreateIncomingMessage(std::string content, uint64_t seq_num, std::string metadata,
                                                          std::vector<uint8_t> salt) {
  if (!Session) co_return Error("encrypt/decrypt: session must be present and have valid Id");
  if (!Session->AcceptsSeqIn(seq_num)) {
    co_return Error("message seqnum (" + std::to_string(seq_num) + ") is lower than current session (" +
                    Session->Id.String() + ") SeqInMax (" + std::to_string(Session->SeqInMax) + ")");
  }
  Result<Message> made = NewIncomingMessage(content, Session, seq_num);
  if (!made) co_return made.Err();
  auto message = std::make_shared<Message>(std::move(*made));
  message->Metadata = std::move(metadata);
  message->Salt = std::move(salt);
  message->IsEncrypted = true;
  // Whatever fails from here leaves the session's counter as it was.
  const uint64_t seq_in_max = Session->SeqInMax;
  if (Status err = message->Decrypt()) {
    Session->SeqInMax = seq_in_max;
    co_return err;
  }
  // An empty text would be stored, handed on and then refused when the
  // history is sealed again.
  if (message->Content.empty()) {
    Session->SeqInMax = seq_in_max;
    co_return Error("encrypt/decrypt: Content cannot be empty");
  }

  Logger.Info("INCOMING MESSAGE\n", "\n\tmessage (encrypted)", content, "\n\tmessage (decrypted)",
              message->Content, "metadata", message->Metadata);

  const uint64_t size = message->Content.size() + message->Metadata.size();
  if (!Server->Quota.Charge(Session->Id, size, Server->Limits.MaxSessionBytesPerDay)) {
    Session->SeqInMax = seq_in_max;
    OverLimit("bytes per session per day", "daily limit reached");
    co_return std::nullopt;
  }

  // Stored with the session's raised counter and its place among the
  // messages waiting for a backend, all or nothing. The counter is raised
  // only if the row's is lower: a message another connection of the same
  // session stored already (a client resending after a reconnect) is not
  // stored twice.
  const MessageRow row = RowOf(*message);
  // On a store shared with other relays, a relay without a backend leaves the
  // message to one that has.
  const bool hand_here = !Server->DB->Shared() || !Server->MsgHandlerReaders.Empty();
  Result<std::optional<uint64_t>> stored = co_await Server->DB->StoreVisitorMessage(row, hand_here);
  if (!stored) {
    Session->SeqInMax = seq_in_max;
    Server->Quota.Refund(Session->Id, size);
    // The visitor sent a message that is not kept: it must know, and a
    // client that reconnects sends it again.
    End(1011, "message not stored");
    co_return stored.Err();
  }
  if (stored->has_value()) {
    Server->Quota.Refund(Session->Id, size);
    Session->SeqInMax = std::max(seq_in_max, **stored);
    co_return Error("message seqnum (" + std::to_string(seq_num) + ") is lower than current session (" +
                    Session->Id.String() + ") SeqInMax (" + std::to_string(**stored) + ")");
  }

  Server->Metrics.MessagesIn.Add();
  if (!hand_here) co_return std::nullopt;
  Server->Metrics.Waiting.Add(1);
  // Stored: hand it to the backends. With none connected and the queue full
  // this waits, holding no lock and no transaction. A wait that a shutdown
  // ends leaves the message waiting in the database, for the next start.
  auto [handed] = co_await Server->MsgHandler->async_send(boost::system::error_code{}, std::move(message),
                                                          asio::as_tuple(asio::use_awaitable));
  if (!handed) Server->MsgHandlerReaders.WakeAll();
  co_return std::nullopt;
}

asio::awaitable<std::optional<PendingReply>> WSWebConn::CreateOutgoingMessage(std::string& content,
                                                                              std::string& metadata) {
  AsyncMutex::Guard guard = co_await lock_.Lock();
  // Ended, or its conversation deleted meanwhile: the caller treats the
  // reply as one for a session without a connection.
  if (Out->Closed() || !Session) co_return std::nullopt;
  co_return PendingReply(shared_from_this(), std::move(guard), std::move(content), std::move(metadata));
}

asio::awaitable<void> WSWebConn::DeliverForwarded(Message reply) {
  AsyncMutex::Guard guard = co_await lock_.Lock();
  if (Out->Closed() || !Session || Session->Id != reply.SessionId) co_return;
  reply.Session = Session;
  Session->SeqOut = std::max(Session->SeqOut, reply.SeqNum);
  const std::string plain = reply.Content;
  if (Status err = reply.Encrypt()) {
    Logger.Error("send error", "error", *err);
    co_return;
  }
  Result<std::string> json = reply.ToJSON();
  if (!json) co_return;
  Deliver(std::move(*json));
  Logger.Info("OUTGOING MESSAGE\n", "\n\tmessage (encrypted)", reply.Content, "\n\tmessage (plaintext)", plain,
              "metadata", reply.Metadata);
}

void ServeVisitorChannel(WebServer& server, std::shared_ptr<WSEventConn> conn) {
  std::make_shared<WSWebConn>(&server, std::move(conn))->Start();
}

}  // namespace quorvel
