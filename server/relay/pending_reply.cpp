#include "server/relay/pending_reply.hpp"

#include "server/store/database_run.hpp"
#include "server/store/db_transaction.hpp"
#include "server/relay/web_server.hpp"
#include "server/relay/ws_web_conn.hpp"

namespace quorvel {

PendingReply::PendingReply(std::shared_ptr<WSWebConn> conn, AsyncMutex::Guard guard, OutQueue::Slot slot,
                           MessageRow row, std::string sealed, std::string json)
    : conn_(std::move(conn)),
      guard_(std::move(guard)),
      slot_(std::move(slot)),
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
  if (stored) co_return stored;

  slot_.Fill(std::move(json_));
  conn_->Logger.Info("OUTGOING MESSAGE\n", "\n\tmessage (encrypted)", sealed_, "\n\tmessage (plaintext)", row_.Content,
                     "metadata", row_.Metadata);
  co_return std::nullopt;
}

}  // namespace quorvel
