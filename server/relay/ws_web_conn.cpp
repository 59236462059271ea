#include "server/relay/ws_web_conn.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "log/console.hpp"
#include "server/net/http_session.hpp"
#include "server/net/ticker.hpp"
#include "server/net/ws_conn.hpp"
#include "server/relay/frame_reader.hpp"
#include "server/relay/visitor_protocol.hpp"
#include "server/relay/web_server.hpp"
#include "server/store/database_run.hpp"
#include "server/store/db_rows.hpp"
#include "server/store/db_transaction.hpp"

namespace quorvel {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr size_t kDefaultOutRoom = 32;  // when Listen finds no queue
constexpr size_t kUpgradeOutRoom = 35;  // one handshake reply, 30 history frames and room for replies

}  // namespace

WSWebConn::WSWebConn(WebServer* server, std::shared_ptr<WSConn> conn, std::shared_ptr<OutQueue> out)
    : Server(server), Conn(std::move(conn)), Out(std::move(out)), lock_(Conn->get_executor()) {}

asio::awaitable<void> WSWebConn::Listen() {
  if (Server == nullptr || !Server->DB) throw Fault("WSWebConn: server/db not initialized");
  Logger = Server->Logger.With("websocket", "web", "remote_addr", Conn->RemoteAddr());
  if (!Out) Out = std::make_shared<OutQueue>(Conn->get_executor(), kDefaultOutRoom);

  auto self = shared_from_this();
  asio::co_spawn(Conn->get_executor(), [self]() { return self->WriteLoop(); },
                 [self](std::exception_ptr fault) {
                   if (!fault) return;
                   // The writer is gone: release waiting producers and the socket.
                   self->Out->EndWriteLoop();
                   self->Conn->Close();
                   ReportHandlerFault(self->Conn->RemoteAddr(), fault);
                 });

  std::exception_ptr fault;
  try {
    co_await ReadLoop();
  } catch (...) {
    fault = std::current_exception();
  }
  Server->Hub.Unbind(*this);
  if (fault) std::rethrow_exception(fault);
}

asio::awaitable<void> WSWebConn::ReadLoop() {
  Conn->DropWithoutPongs(Server->Timing.ReadTimeout);
  std::string text;
  while (true) {
    if (auto err = co_await Conn->ReadMessage(text)) {
      if (!err->NormalClose()) Logger.Error("read error", "error", err->text);
      co_return;
    }
    if (Status refused = co_await ParseIncoming(std::move(text))) PrintLine("parse error: " + refused->Text());
    text.clear();
  }
}

asio::awaitable<void> WSWebConn::WriteLoop() {
  const ChannelTiming timing = Server->Timing;
  // Ticks arrive on Out's own signal, which the loop waits on alone.
  Ticker ticker(Conn->get_executor(), timing.PingInterval, Out->Ready());

  while (true) {
    if (ticker.TakeTick()) {
      if (auto err = co_await Conn->WritePing(steady_clock::now() + timing.WriteTimeout)) {
        if (!err->QuietWriteEnd()) Logger.Error("ping error", "error", err->text);
        break;
      }
      continue;
    }
    if (std::optional<std::string> text = Out->TryPop()) {
      if (auto err = co_await Conn->WriteMessage(*text, steady_clock::now() + timing.WriteTimeout)) {
        if (!err->QuietWriteEnd()) Logger.Error("write error", "error", err->text);
        break;
      }
      continue;
    }
    if (Out->Drained()) break;
    co_await Out->Ready().async_receive(asio::use_awaitable);
  }
  Out->EndWriteLoop();
  Conn->Close();
}

asio::awaitable<Status> WSWebConn::ParseIncoming(std::string text) {
  VisitorCommand command = ReadVisitorCommand(text);
  switch (command.kind) {
    case VisitorCommand::kCreate:
      co_return co_await CreateSession(std::move(command.argument));
    case VisitorCommand::kOpen:
      co_return co_await LoadSession(std::move(command.argument));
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
  Status stored = co_await Server->DB->Run([&row](DbConn& conn) { return InsertSession(conn, row); });
  if (stored) co_return stored;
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
  Result<std::optional<SessionRow>> found =
      co_await Server->DB->Run([&id_text](DbConn& conn) { return FindSession(conn, id_text); });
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
    Logger = Logger.With("session_id", session->Id.String());
    Server->Hub.Bind(session->Id, shared_from_this());
    if (Status err = co_await Out->Push(SessionLine(*session, *server_key, salt))) co_return err;
  }

  Result<std::vector<Message>> recent = co_await LoadRecentMessages(stored);
  if (!recent) co_return recent.Err();
  std::reverse(recent->begin(), recent->end());
  for (Message& message : *recent) {
    message.Session = Session;
    if (Status err = message.Encrypt()) co_return err;
    Result<std::string> json = message.ToJSON();
    if (!json) co_return json.Err();
    if (Status err = co_await Out->Push(std::move(*json))) co_return err;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::vector<Message>>> WSWebConn::LoadRecentMessages(bool stored) {
  const std::string session_id = Session->Id.String();
  Result<std::vector<MessageRow>> rows = std::vector<MessageRow>();
  if (stored) {
    rows = co_await Server->DB->Run([&session_id](DbConn& conn) { return quorvel::LoadRecentMessages(conn, session_id); });
  }
  Logger.Info("LOADING RECENT MESSAGES");
  if (!rows) co_return rows.Err();

  std::vector<Message> messages;
  messages.reserve(rows->size());
  for (MessageRow& row : *rows) {
    Result<Message> message = MessageOf(std::move(row));
    if (!message) co_return message.Err();
    messages.push_back(std::move(*message));
  }
  co_return messages;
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
  if (Status err = message->Decrypt()) co_return err;

  Logger.Info("INCOMING MESSAGE\n", "\n\tmessage (encrypted)", content, "\n\tmessage (decrypted)",
              message->Content, "metadata", message->Metadata);

  const MessageRow row = RowOf(*message);
  Status stored = co_await Server->DB->Run([&row](DbConn& conn) {
    return InTransaction(conn, [&]() -> Status {
      if (Status err = SetSessionSeqInMax(conn, row.SessionId, row.SeqNum)) return err;
      return InsertMessage(conn, row);
    });
  });
  if (stored) co_return stored;

  // Stored: hand it to the backends. With none connected and the queue full
  // this waits, holding no lock and no transaction.
  co_await Server->MsgHandler->async_send(boost::system::error_code{}, std::move(message), asio::use_awaitable);
  Server->MsgHandlerReaders.WakeAll();
  co_return std::nullopt;
}

// A reply waits for room on Out before its transaction and is queued only
// once stored (PendingReply::Commit): a slow visitor never holds the
// database, and the visitor never sees a reply its history will not show.
asio::awaitable<Result<PendingReply>> WSWebConn::CreateOutgoingMessage(std::string content, std::string metadata) {
  AsyncMutex::Guard guard = co_await lock_.Lock();
  Message reply = NewMessage(std::move(content), Session, true);
  reply.SeqNum = ++Session->SeqOut;
  reply.Metadata = std::move(metadata);

  Result<OutQueue::Slot> slot = co_await Out->Reserve();
  if (!slot) co_return slot.Err();

  MessageRow row = RowOf(reply);
  if (Status err = reply.Encrypt()) co_return *err;
  Result<std::string> json = reply.ToJSON();
  if (!json) co_return json.Err();
  co_return PendingReply(shared_from_this(), std::move(guard), std::move(*slot), std::move(row),
                         std::move(reply.Content), std::move(*json));
}

asio::awaitable<void> ServeVisitorChannel(WebServer& server, std::shared_ptr<WSConn> conn) {
  auto out = std::make_shared<OutQueue>(conn->get_executor(), kUpgradeOutRoom);
  auto web = std::make_shared<WSWebConn>(&server, std::move(conn), out);
  std::exception_ptr fault;
  try {
    co_await web->Listen();
  } catch (...) {
    fault = std::current_exception();
  }
  // Ends the write loop once it has sent what is still queued.
  out->Close();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace quorvel
