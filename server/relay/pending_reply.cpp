#include "server/relay/pending_reply.hpp"

#include "core/message.hpp"
#include "server/relay/reply_router.hpp"
#include "server/relay/web_server.hpp"
#include "server/relay/ws_web_conn.hpp"

namespace quorvel {

PendingReply::PendingReply(std::shared_ptr<WSWebConn> conn, AsyncMutex::Guard guard, std::string content,
                           std::string metadata)
    : server_(conn->Server),
      conn_(std::move(conn)),
      guard_(std::move(guard)),
      session_(conn_->Session),
      session_id_(session_->Id),
      content_(std::move(content)),
      metadata_(std::move(metadata)) {}

PendingReply::PendingReply(WebServer& server, Uuid session, std::string content, std::string metadata)
    : server_(&server),
      guard_(nullptr),
      session_id_(session),
      content_(std::move(content)),
      metadata_(std::move(metadata)) {}

boost::asio::awaitable<Status> PendingReply::Commit() {
  // The row as stored; its number comes from the transaction.
  Message reply;
  reply.Id = NewUuidV4();
  reply.CreatedAt = std::chrono::system_clock::now();
  reply.SessionId = session_id_;
  reply.Session = session_;
  reply.IsResponse = true;
  reply.Content = std::move(content_);
  reply.Metadata = std::move(metadata_);
  MessageRow row = RowOf(reply);
  // Relays joined by Redis: a reply for a session bound elsewhere is
  // numbered, stored and published in its session's turn, so that it leaves
  // after the session's replies numbered before it.
  std::optional<SessionTurns::Turn> turn;
  if (!conn_ && server_->Router) turn.emplace(co_await server_->Router->ForwardTurn(session_id_));
  Result<std::optional<uint64_t>> numbered = co_await server_->DB->StoreReply(row);
  if (!numbered) co_return numbered.Err();
  if (!numbered->has_value()) co_return Error("Cannot find connection for session: " + session_id_.String());
  reply.SeqNum = **numbered;
  server_->Metrics.MessagesOut.Add();

  if (!conn_) {
    // Relays joined by Redis: the session may be bound on another one.
    if (server_->Router) {
      Result<bool> forwarded = co_await server_->Router->Forward(reply);
      if (forwarded && *forwarded) co_return std::nullopt;
      if (!forwarded) server_->Logger.Warn("reply not forwarded", "session_id", session_id_.String(), "error",
                                           forwarded.Err());
    }
    server_->Logger.Info("reply stored for later", "session_id", session_id_.String(), "seq_num", reply.SeqNum);
    co_return std::nullopt;
  }
  session_->SeqOut = reply.SeqNum;
  // Stored: a reply that cannot be sealed now still comes in the history.
  if (Status err = reply.Encrypt()) co_return err;
  Result<std::string> json = reply.ToJSON();
  if (!json) co_return json.Err();
  conn_->Deliver(std::move(*json));
  conn_->Logger.Info("OUTGOING MESSAGE\n", "\n\tmessage (encrypted)", reply.Content, "\n\tmessage (plaintext)",
                     row.Content, "metadata", row.Metadata);
  co_return std::nullopt;
}

}  // namespace quorvel
