#include "server/store/db_transaction.hpp"

namespace quorvel {

namespace {
constexpr const char* kSavepoint = "SAVEPOINT quorvel_tx";
constexpr const char* kRelease = "RELEASE quorvel_tx";
constexpr const char* kRollbackTo = "ROLLBACK TO quorvel_tx";
}  // namespace

Result<DbTransaction> DbTransaction::Begin(DbConn& conn) {
  switch (conn.CurrentBatch()) {
    case DbConn::Batch::kFailed:
      return *conn.BatchError();
    case DbConn::Batch::kOpen:
      if (auto begun = conn.Execute(kSavepoint); !begun) return begun.Err();
      return DbTransaction(conn, true);
    case DbConn::Batch::kNone:
      break;
  }
  if (auto begun = conn.Execute("BEGIN IMMEDIATE"); !begun) return begun.Err();
  return DbTransaction(conn, false);
}

DbTransaction::~DbTransaction() {
  if (conn_ != nullptr) Rollback();
}

Status DbTransaction::Commit() {
  DbConn* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return Error("transaction already finished");
  if (savepoint_) {
    auto released = conn->Execute(kRelease);
    if (released) return std::nullopt;
    conn->Execute(kRollbackTo);
    conn->Execute(kRelease);
    return released.Err();
  }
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
  if (savepoint_) {
    auto rolled_back = conn->Execute(kRollbackTo);
    conn->Execute(kRelease);
    if (!rolled_back) return rolled_back.Err();
    return std::nullopt;
  }
  auto rolled_back = conn->Execute("ROLLBACK");
  if (!rolled_back) return rolled_back.Err();
  return std::nullopt;
}

}  // namespace quorvel
