#include "server/db_transaction.hpp"

namespace quorvel {

Result<DbTransaction> DbTransaction::Begin(DbConn& conn) {
  if (auto begun = conn.Execute("BEGIN IMMEDIATE"); !begun) return begun.Err();
  return DbTransaction(conn);
}

DbTransaction::~DbTransaction() {
  if (conn_ != nullptr) Rollback();
}

Status DbTransaction::Commit() {
  DbConn* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return Error("transaction already finished");
  auto committed = conn->Execute("COMMIT");
  if (committed) return std::nullopt;
  // A commit that fails (a busy lock, a full disk) may leave the transaction
  // open; it must not stay open on the shared connection.
  if (conn->InTransaction()) conn->Execute("ROLLBACK");
  return committed.Err();
}

Status DbTransaction::Rollback() {
  DbConn* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return std::nullopt;
  // Some errors (I/O, a full disk) end the transaction inside SQLite already.
  if (!conn->InTransaction()) return std::nullopt;
  auto rolled_back = conn->Execute("ROLLBACK");
  if (!rolled_back) return rolled_back.Err();
  return std::nullopt;
}

}  // namespace quorvel
