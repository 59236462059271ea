#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "server/store/db_value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// The report text of a lookup that finds no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// The current result row of a running statement; valid inside the row
// callback only. A NULL reads as 0 or as empty text.
class DbRow {
 public:
  explicit DbRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Columns() const;
  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  std::string Text(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// Called for each result row; an error stops the statement and becomes its
// result.
using DbRowFn = std::function<Status(const DbRow&)>;

// One SQLite connection. It is not shared: one thread uses it at a time (the
// database thread, see Database), so a transaction on it is never interleaved
// with another one. Statements are prepared once per SQL text and kept for
// reuse. Every statement that fails, and every one slower than
// kSlowStatement, is reported on standard output (FormatDbReport).
class DbConn {
 public:
  // Opens `address` (a URI file name) for reading and writing, creating the
  // file if needed, serialised by SQLite's own mutex, with extended result
  // codes and a 5 s busy timeout. Foreign keys are a per-connection setting,
  // so every connection opened here gets "PRAGMA foreign_keys = ON;"; as for
  // the first one, its outcome is not checked.
  static Result<std::unique_ptr<DbConn>> Open(const std::string& address);

  ~DbConn();
  DbConn(const DbConn&) = delete;
  DbConn& operator=(const DbConn&) = delete;

  // Runs one statement with `values` bound in order, calling `on_row` for
  // each result row. Returns the number of result rows, or for a statement
  // without result columns the number of rows it changed.
  Result<int64_t> Execute(const std::string& sql, std::span<const DbValue> values = {},
                          const DbRowFn& on_row = nullptr);
  Result<int64_t> Execute(const std::string& sql, std::initializer_list<DbValue> values,
                          const DbRowFn& on_row = nullptr) {
    return Execute(sql, std::span<const DbValue>(values.begin(), values.size()), on_row);
  }

  // A lookup: like Execute, but finding no row is reported as a failed
  // statement ("record not found") and returned as false.
  Result<bool> QueryRow(const std::string& sql, std::initializer_list<DbValue> values,
                        const DbRowFn& on_row);

  // Like Execute, without keeping the prepared statement: for schema changes
  // and other one-off statements.
  Result<int64_t> ExecuteOnce(const std::string& sql, std::initializer_list<DbValue> values = {},
                              const DbRowFn& on_row = nullptr);

  // True while a transaction is open.
  bool InTransaction() const;

  // Group commit (see Database::Loop): while a batch is open, each
  // transaction is a savepoint inside the batch's one transaction; when the
  // batch could not begin, transactions fail at once with its error.
  enum class Batch { kNone, kOpen, kFailed };
  void SetBatch(Batch batch, Status error = std::nullopt) {
    batch_ = batch;
    batch_error_ = std::move(error);
  }
  Batch CurrentBatch() const { return batch_; }
  const Status& BatchError() const { return batch_error_; }

  sqlite3* Handle() const { return db_.get(); }

 private:
  struct CloseDb {
    void operator()(sqlite3* db) const;
  };
  struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
  using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

  explicit DbConn(DbPtr db) : db_(std::move(db)) {}

  Result<int64_t> Run(const std::string& sql, std::span<const DbValue> values,
                      const DbRowFn& on_row, bool keep, bool expect_row);
  Result<int64_t> Step(const std::string& sql, std::span<const DbValue> values,
                       const DbRowFn& on_row, bool keep);
  Result<StmtPtr> Prepare(const std::string& sql);
  Error LastError() const;

  // Declared first so that it is closed after every statement is finalised.
  DbPtr db_;
  std::unordered_map<std::string, StmtPtr> statements_;
  Batch batch_ = Batch::kNone;
  Status batch_error_;
};

}  // namespace quorvel
