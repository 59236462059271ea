#include "server/relay/pending_reply.hpp"

#include "server/relay/web_server.hpp"
#include "server/relay/ws_web_conn.hpp"
#include "server/store/database_run.hpp"
#include "server/store/db_transaction.hpp"

namespace quorvel {

PendingReply::PendingReply(std::shared_ptr<WSWebConn> conn, AsyncMutex::Guard guard, std::shared_ptr<Session> session,
                           MessageRow row, std::string sealed, std::string json)
    : conn_(std::move(conn)),
      guard_(std::move(guard)),
      session_(std::move(session)),
      row_(std::move(row)),
      sealed_(std::move(sealed)),
      json_(std::move(json)) {}

boost::asio::awaitable<Status> PendingReply::Commit() {
  const MessageRow& row = row_;
  Status stored = co_await conn_->Server->DB->Run([&row](DbConn& conn) {
    return InTransaction(conn, [&]() -> Status {
      if (Status err = InsertMessage(conn, row)) return err;
      return SetSessionSeqOut(conn, row.SessionId, row.SeqNum);
    });
  });
  if (stored) {
    // The number was taken under the lock still held: give it back.
    session_->SeqOut = row.SeqNum - 1;
    co_return stored;
  }
  conn_->Deliver(std::move(json_));
  conn_->Logger.Info("OUTGOING MESSAGE\n", "\n\tmessage (encrypted)", sealed_, "\n\tmessage (plaintext)", row_.Content,
                     "metadata", row_.Metadata);
  co_return std::nullopt;
}

}  // namespace quorvel
