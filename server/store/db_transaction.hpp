#pragma once

#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "server/store/db_conn.hpp"

namespace quorvel {

// One write transaction on a connection, begun with BEGIN IMMEDIATE so that
// the write lock is taken (or waited for) up front; inside a group commit, a
// savepoint of it instead. Rolled back unless committed, also when an
// exception passes through.
class DbTransaction {
 public:
  static Result<DbTransaction> Begin(DbConn& conn);

  DbTransaction(DbTransaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), savepoint_(other.savepoint_) {}
  DbTransaction& operator=(DbTransaction&&) = delete;
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;
  ~DbTransaction();

  // Commits; a failed commit rolls the transaction back.
  Status Commit();
  Status Rollback();

 private:
  DbTransaction(DbConn& conn, bool savepoint) : conn_(&conn), savepoint_(savepoint) {}

  DbConn* conn_;
  bool savepoint_;  // a savepoint inside a group commit rather than a transaction of its own
};

// Runs `fn` (returning Status) in one transaction: commits when it returns no
// error, rolls back when it returns one or throws.
template <class F>
  requires std::is_invocable_r_v<Status, F&>
Status InTransaction(DbConn& conn, F&& fn) {
  auto tx = DbTransaction::Begin(conn);
  if (!tx) return tx.Err();
  if (Status st = fn()) {
    tx->Rollback();
    return st;
  }
  return tx->Commit();
}

}  // namespace quorvel
