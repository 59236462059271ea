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
#include "server/relay/switchboard.hpp"

namespace quorvel {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// How reads are paced while a visitor the relay closes has yet to answer.
constexpr auto kEndingReadPause = std::chrono::milliseconds(50);
constexpr size_t kUpgradeOutRoom = 35;  // one handshake reply, 30 history frames and room for replies

}  // namespace

WSWebConn::WSWebConn(Switchboard& board, std::shared_ptr<WSEventConn> conn)
    : board_(board),
      conn_(std::move(conn)),
      // The queue goes with the connection: nothing else keeps it.
      out_(std::make_shared<OutQueue>(kUpgradeOutRoom, kMaxQueuedBytes, [this] { WakeWriter(); })),
      lock_(conn_->get_executor()) {}

void WSWebConn::Start() {
  base_logger_ = board_.Logger().With("websocket", "web", "remote_addr", conn_->RemoteAddr());
  logger_ = base_logger_;
  membership_ = board_.Enter(ConnectionSet::Kind::kVisitor, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->GoAway();
  });
  conn_->SetFrameBudget([frames = RateBucket(board_.Limits().FramesPerSecond, board_.Limits().FrameBurst)]() mutable {
    return frames.Take();
  });
  conn_->ShareRoom(&board_.UnfinishedVisitorBytes());
  conn_->StartReading(shared_from_this());
}

void WSWebConn::OnMessage(std::string text) {
  auto self = shared_from_this();
  asio::co_spawn(
      conn_->get_executor(),
      [self, text = std::move(text)]() mutable { return self->HandleMessage(std::move(text)); },
      [self](std::exception_ptr fault) {
        if (!fault) return;
        ReportHandlerFault(self->conn_->RemoteAddr(), fault);
        self->Finish();
      });
}

asio::awaitable<void> WSWebConn::HandleMessage(std::string text) {
  if (!ending_) {
    if (Status refused = co_await ParseIncoming(std::move(text))) {
      board_.Metrics().ParseErrorsVisitor.Add();
      PrintLine("parse error: " + refused->Text());
    }
  }
  // Once the connection is ending, frames still on their way are read (the
  // visitor's answer to the close comes after them) but not handled, and
  // slowly: a visitor closed for flooding is held back by its own socket
  // instead of costing the relay what it sends.
  if (ending_) {
    asio::steady_timer pause(conn_->get_executor(), kEndingReadPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  conn_->ResumeReading();
}

void WSWebConn::OnReadEnd(WSError why) {
  if (!why.QuietReadEnd()) logger_.Error("read error", "error", why.text);
  Finish();
}

void WSWebConn::Finish() {
  if (finished_) return;
  finished_ = true;
  board_.Leave(*this);
  out_->Close();
}

void WSWebConn::OnWriteWanted() { StartWriter(); }

void WSWebConn::OnOverBudget() {
  // A visitor already being closed has been told why.
  if (!ending_) OverLimit(CloseWhy::kTooManyFrames);
}

void WSWebConn::WakeWriter() {
  if (wake_posted_.exchange(true)) return;
  asio::post(conn_->get_executor(), [self = shared_from_this()] {
    self->wake_posted_ = false;
    self->StartWriter();
  });
}

void WSWebConn::StartWriter() {
  if (writer_running_ || writer_ended_) return;
  writer_running_ = true;
  auto self = shared_from_this();
  asio::co_spawn(conn_->get_executor(), [self]() { return self->WriteLoop(); }, [self](std::exception_ptr fault) {
    if (!fault) return;
    // The writer is gone: release waiting producers and the socket.
    self->writer_running_ = false;
    self->writer_ended_ = true;
    self->out_->EndWriteLoop();
    self->conn_->Close();
    ReportHandlerFault(self->conn_->RemoteAddr(), fault);
  });
}

asio::awaitable<void> WSWebConn::WriteLoop() {
  bool close_socket = true;
  while (true) {
    // What the connection asks for goes first: a pong, the answer to a
    // close, a ping.
    if (std::optional<WSEventConn::ControlFrame> control = conn_->TakeControlFrame()) {
      if (auto err = co_await conn_->WriteControl(*control)) {
        if (!err->QuietWriteEnd()) {
          logger_.Error(control->opcode == WSOpcode::kPing ? "ping error" : "write error", "error", err->text);
        }
        break;
      }
      if (control->last) break;
      continue;
    }
    if (std::optional<std::string> text = out_->TryPop()) {
      if (auto err = co_await conn_->WriteMessage(*text)) {
        if (!err->QuietWriteEnd()) logger_.Error("write error", "error", err->text);
        break;
      }
      CountWritten();
      continue;
    }
    if (out_->Drained()) {
      if (std::optional<CloseRequest> close = out_->TakeCloseRequest()) {
        if (auto err = co_await conn_->WriteClose(close->code, close->reason)) {
          if (!err->QuietWriteEnd()) logger_.Error("write error", "error", err->text);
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
  out_->EndWriteLoop();
  if (close_socket) conn_->Close();
}

void WSWebConn::End(CloseWhy why) {
  ending_ = true;
  const CloseRule rule = RuleFor(why);
  out_->Close(CloseRequest{rule.code, std::string(rule.reason)});
  conn_->CloseBy(steady_clock::now() + conn_->Behavior().close_grace);
}

void WSWebConn::GoAway() {
  asio::post(conn_->get_executor(), [self = shared_from_this()] { self->End(CloseWhy::kShutdown); });
}

void WSWebConn::Deliver(std::string json, uint64_t* position) {
  if (out_->Offer(std::move(json), position) == OutQueue::Offered::kFull) NotKeepingUp();
}

void WSWebConn::NoteDelivery(uint64_t position, const Uuid& session, uint64_t seq_num, std::string stream_id) {
  {
    std::lock_guard lock(deliveries_mu_);
    if (position > written_) {
      deliveries_.push_back(Delivery{position, session, seq_num, std::move(stream_id)});
      return;
    }
  }
  board_.Delivered(session, seq_num, stream_id);
}

void WSWebConn::CountWritten() {
  Fifo<Delivery> due;
  {
    std::lock_guard lock(deliveries_mu_);
    ++written_;
    while (!deliveries_.empty() && deliveries_.front().position <= written_) {
      due.push_back(std::move(deliveries_.front()));
      deliveries_.pop_front();
    }
  }
  for (; !due.empty(); due.pop_front()) board_.Delivered(due.front().session, due.front().seq_num, due.front().stream_id);
}

void WSWebConn::OverLimit(CloseWhy why) {
  board_.Metrics().VisitorsOverLimit.Add();
  logger_.Warn("visitor over limit", "limit", RuleFor(why).limit);
  End(why);
}

void WSWebConn::NotKeepingUp() {
  board_.Metrics().VisitorsNotKeepingUp.Add();
  ending_ = true;
  logger_.Warn("visitor not keeping up", "queued_bytes", out_->QueuedBytes());
  board_.Leave(*this);
  const CloseRule rule = RuleFor(CloseWhy::kNotKeepingUp);
  out_->Abort(CloseRequest{rule.code, std::string(rule.reason)});
  conn_->CloseBy(steady_clock::now() + conn_->Behavior().abort_grace);
}

asio::awaitable<Status> WSWebConn::ParseIncoming(std::string text) {
  VisitorCommand command = ReadVisitorCommand(text);
  switch (command.kind) {
    case VisitorCommand::kCreate:
    case VisitorCommand::kOpen:
      if (sessions_opened_ >= board_.Limits().MaxSessionsPerConnection) {
        OverLimit(CloseWhy::kTooManySessions);
        co_return std::nullopt;
      }
      {
        Status failed;
        if (command.kind == VisitorCommand::kCreate) {
          failed = co_await CreateSession(std::move(command.argument));
        } else {
          failed = co_await LoadSession(std::move(command.argument));
        }
        if (failed) board_.Metrics().HandshakeFailures.Add();
        co_return failed;
      }
    case VisitorCommand::kDelete:
      co_return co_await DeleteConversation(std::move(command.argument));
    case VisitorCommand::kFeatures: {
      // Read by replies routed from other strands, under the lock.
      AsyncMutex::Guard guard = co_await lock_.Lock();
      features_ = ReadFeatures(command.argument);
      co_return std::nullopt;
    }
    case VisitorCommand::kTyping:
      // Shown to the consoles that have the conversation open; an unknown
      // word, or no session yet, is nothing to show.
      if (session_ && (command.argument == "on" || command.argument == "off")) {
        board_.VisitorTyping(session_->Id, command.argument == "on");
      }
      co_return std::nullopt;
    case VisitorCommand::kUnknown:
      logger_.Warn("Unknown command", "command", command.argument);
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
  if (Status stored = co_await board_.CreateSession(row)) co_return stored;
  logger_.Info("NEW SESSION CREATED");
  co_return std::nullopt;
}

asio::awaitable<Status> WSWebConn::LoadSession(std::string argument) {
  const size_t colon = argument.find(':');
  if (colon == std::string::npos) co_return Error("invalid format, expected session_id:pubkey");
  const std::string sent_id = argument.substr(0, colon);
  std::string client_key = argument.substr(colon + 1);
  Result<Uuid> id = ParseUuid(sent_id);
  if (!id) co_return id.Err();

  Result<std::optional<SessionRow>> found = co_await board_.FindSession(*id);
  if (!found) co_return found.Err();
  if (!found->has_value()) {
    logger_.Warn("session " + sent_id + " not found, creating a new one");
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
    logger_.Error("session opening error", "error", *err);
    co_return err;
  }
  board_.Metrics().SessionsResumed.Add();
  logger_.Info("Session loaded");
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
    logger_.Error("OpenSession() derive error", "error", *err);
    co_return err;
  }

  {
    AsyncMutex::Guard guard = co_await lock_.Lock();
    session_ = session;
    // From the connection's own logger: one "session_id" however many
    // handshakes the connection makes.
    logger_ = base_logger_.With("session_id", session->Id.String());
    board_.Bind(session->Id, shared_from_this());
    ++sessions_opened_;
    pieces_sent_ = 0;
    // Never waits while holding the lock: a reply routed here meanwhile
    // would wait on a visitor that does not read.
    switch (out_->Offer(SessionLine(*session, *server_key, salt))) {
      case OutQueue::Offered::kQueued:
        break;
      case OutQueue::Offered::kEnded:
        co_return Error("outgoing queue closed: the connection has ended");
      case OutQueue::Offered::kFull:
        NotKeepingUp();
        co_return Error("outgoing queue full: the visitor is not reading");
    }
    // Streams still being written are shown whole at once, in the same hold
    // as the binding: a piece is kept and queued under this lock, so each is
    // either in the text shown whole or queued after it, never before it.
    if (features_.Stream && stored) ShowOpenStreams(session->Id);
  }
  co_return co_await ReplayHistory(stored);
}

void WSWebConn::ShowOpenStreams(const Uuid& session) {
  for (const auto& [tag, text] : board_.OpenStreams(session)) {
    if (Status err = QueueStreamPiece(tag, text, true)) logger_.Error("stream not shown", "error", *err);
  }
}

asio::awaitable<Status> WSWebConn::DeleteConversation(std::string argument) {
  Result<Uuid> id = ParseUuid(argument);
  if (!id) co_return id.Err();
  // Only the connection that agreed the session's key may delete it.
  if (!session_ || session_->Id != *id) co_return Error("delete: session " + id->String() + " is not open here");
  // No reply is half-way through for it meanwhile: they hold the lock.
  AsyncMutex::Guard guard = co_await lock_.Lock();
  Result<int64_t> deleted = co_await board_.DeleteConversation(*id, *this);
  if (!deleted) co_return deleted.Err();
  session_ = nullptr;
  logger_.Info("SESSION DELETED", "messages", *deleted);
  logger_ = base_logger_;
  if (out_->Offer(DeletedLine(*id)) == OutQueue::Offered::kFull) NotKeepingUp();
  co_return std::nullopt;
}

asio::awaitable<Status> WSWebConn::ReplayHistory(bool stored) {
  Result<std::vector<HistoryRow>> recent = std::vector<HistoryRow>();
  if (stored) recent = co_await board_.History(session_->Id);
  logger_.Info("LOADING RECENT MESSAGES");
  if (!recent) co_return recent.Err();
  // Oldest first. One message that cannot be read or sealed is skipped and
  // logged; it does not hide the ones after it.
  for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
    HistoryRow& history = *it;
    const std::string id = history.Row.Id;
    auto skip = [&](const Error& why) { logger_.Error("history message skipped", "message_id", id, "error", why); };
    if (history.Problem) {
      skip(*history.Problem);
      continue;
    }
    if (!history.ContentLoaded) {
      Result<std::optional<std::string>> content = co_await board_.MessageContent(id);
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
    message->Session = session_;
    if (Status err = message->Encrypt()) {
      skip(*err);
      continue;
    }
    Result<std::string> json = ReplyFrame(*message, {});
    if (!json) {
      skip(json.Err());
      continue;
    }
    // Waits while the visitor's queue is full: the history goes out as the
    // visitor takes it, never more than the queue's bound held at once.
    if (Status err = co_await out_->Push(std::move(*json))) co_return err;
  }
  co_return std::nullopt;
}

asio::awaitable<Status> WSWebConn::CreateIncomingMessage(std::string content, uint64_t seq_num, std::string metadata,
                                                          std::vector<uint8_t> salt) {
  if (!session_) co_return Error("encrypt/decrypt: session must be present and have valid Id");
  if (!session_->AcceptsSeqIn(seq_num)) {
    co_return Error("message seqnum (" + std::to_string(seq_num) + ") is lower than current session (" +
                    session_->Id.String() + ") SeqInMax (" + std::to_string(session_->SeqInMax) + ")");
  }
  Result<Message> made = NewIncomingMessage(content, session_, seq_num);
  if (!made) co_return made.Err();
  auto message = std::make_shared<Message>(std::move(*made));
  message->Metadata = std::move(metadata);
  message->Salt = std::move(salt);
  message->IsEncrypted = true;
  // Whatever fails from here leaves the session's counter as it was.
  const uint64_t seq_in_max = session_->SeqInMax;
  if (Status err = message->Decrypt()) {
    session_->SeqInMax = seq_in_max;
    co_return err;
  }
  // An empty text would be stored, handed on and then refused when the
  // history is sealed again.
  if (message->Content.empty()) {
    session_->SeqInMax = seq_in_max;
    co_return Error("encrypt/decrypt: Content cannot be empty");
  }

  logger_.Info("INCOMING MESSAGE\n", "\n\tmessage (encrypted)", content, "\n\tmessage (decrypted)",
              message->Content, "metadata", message->Metadata);

  using Kind = Switchboard::Accepted::Kind;
  Switchboard::Accepted accepted = co_await board_.AcceptVisitorMessage(std::move(message));
  switch (accepted.kind) {
    case Kind::kStored:
      // Kept for whoever comes first; the visitor is told at once that
      // nobody is there now, rather than left watching for an answer.
      if (board_.NobodyToAnswer()) {
        AsyncMutex::Guard guard = co_await lock_.Lock();
        if (features_.Away && !board_.AwayText().empty()) Deliver(AwayLine(board_.AwayText()));
      }
      co_return std::nullopt;
    case Kind::kOverQuota:
      session_->SeqInMax = seq_in_max;
      OverLimit(CloseWhy::kDailyLimit);
      co_return std::nullopt;
    case Kind::kNotStored:
      session_->SeqInMax = seq_in_max;
      // The visitor sent a message that is not kept: it must know, and a
      // client that reconnects sends it again.
      End(CloseWhy::kNotStored);
      co_return std::move(*accepted.error);
    case Kind::kAlreadyStored:
      break;
  }
  session_->SeqInMax = std::max(seq_in_max, accepted.stored_seq_in);
  co_return Error("message seqnum (" + std::to_string(seq_num) + ") is lower than current session (" +
                  session_->Id.String() + ") SeqInMax (" + std::to_string(accepted.stored_seq_in) + ")");
}

asio::awaitable<std::optional<AsyncMutex::Guard>> WSWebConn::HoldFor(const Uuid& session) {
  AsyncMutex::Guard guard = co_await lock_.Lock();
  // Ended, or moved on to another session or its conversation deleted
  // meanwhile: the reply waits in its session's history.
  if (out_->Closed() || !session_ || session_->Id != session) co_return std::nullopt;
  co_return std::move(guard);
}

Status WSWebConn::SealAndQueue(Message reply, const StreamEnd& ends) {
  reply.Session = session_;
  session_->SeqOut = std::max(session_->SeqOut, reply.SeqNum);
  const std::string plain = reply.Content;
  if (Status err = reply.Encrypt()) return err;
  Result<std::string> json = ReplyFrame(reply, ends.Tag);
  if (!json) return json.Err();
  if (board_.WantsEvents()) {
    uint64_t position = 0;
    Deliver(std::move(*json), &position);
    if (position > 0) NoteDelivery(position, reply.SessionId, reply.SeqNum, ends.Id);
  } else {
    Deliver(std::move(*json));
  }
  logger_.Info("OUTGOING MESSAGE\n", "\n\tmessage (encrypted)", reply.Content, "\n\tmessage (plaintext)", plain,
               "metadata", reply.Metadata);
  return std::nullopt;
}

Status WSWebConn::QueueStreamPiece(const std::string& tag, std::string_view text, bool whole) {
  if (!features_.Stream || !session_ || text.empty()) return std::nullopt;
  Result<std::string> frame = StreamPieceFrame(*session_, text, whole, ++pieces_sent_, tag);
  if (!frame) return frame.Err();
  Deliver(std::move(*frame));
  return std::nullopt;
}

void WSWebConn::QueueTyping(bool typing) {
  if (features_.Stream && session_) Deliver(TypingLine(typing));
}

void ServeVisitorChannel(Switchboard& board, std::shared_ptr<WSEventConn> conn) {
  std::make_shared<WSWebConn>(board, std::move(conn))->Start();
}

}  // namespace quorvel
