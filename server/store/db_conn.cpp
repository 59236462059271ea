/*
 * Runs SQL on one SQLite connection. Execute, QueryRow and ExecuteOnce all go through Run, which
 * times the statement and reports it, and Step, which prepares or reuses it, binds the values and
 * steps through the rows. Errors travel back as results, their text read from the connection right
 * after the failing call. The statement cache has no lock of its own, so calls must not overlap.
 */
#include "server/store/db_conn.hpp"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>

#include "log/console.hpp"
#include "server/store/db_report.hpp"
#include "server/store/rows.hpp"

namespace quorvel {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// Decides whether anything follows the first statement of an SQL text. Empty text is blank, a
// trailing SQL comment is not. The cast matters because std::isspace is undefined for negative
// char values.
bool Blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

// Resets a statement taken from the cache when the step is over, so that it
// holds no lock and no bound text between uses.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetOnExit() {
    // The result is ignored: after a failed step, sqlite3_reset only repeats that step's error,
    // which Step has already picked up.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace

int DbRow::Columns() const { return sqlite3_column_count(stmt_); }

bool DbRow::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t DbRow::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string DbRow::Text(int column) const {
  // Must come before sqlite3_column_bytes: it may convert the value to text, and the length has to
  // be that of the converted form. Taking the length from SQLite also keeps embedded NUL bytes.
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// sqlite3_close refuses to close while a prepared statement is left, and the connection would
// leak; hence the member order in DbConn.
void DbConn::CloseDb::operator()(sqlite3* db) const { sqlite3_close(db); }

void DbConn::FinalizeStmt::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Result<std::unique_ptr<DbConn>> DbConn::Open(const std::string& address) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(address.c_str(), &raw, kOpenFlags, nullptr);
  // Owned before rc is looked at, since SQLite usually hands out a handle even when opening fails,
  // and that handle must be closed too.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error(sqlite3_errstr(rc));
    std::string text = sqlite3_errmsg(db.get());
    if (const int sys = sqlite3_system_errno(db.get()); sys != 0) {
      text += ": ";
      text += std::strerror(sys);
    }
    return Error(std::move(text));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  std::unique_ptr<DbConn> conn(new DbConn(std::move(db)));
  conn->ExecuteOnce("PRAGMA foreign_keys = ON;");
  return conn;
}

DbConn::~DbConn() = default;

Result<int64_t> DbConn::Execute(const std::string& sql, std::span<const DbValue> values,
                                const DbRowFn& on_row) {
  return Run(sql, values, on_row, true, false);
}

Result<bool> DbConn::QueryRow(const std::string& sql, std::initializer_list<DbValue> values,
                              const DbRowFn& on_row) {
  // The last argument only affects the report; a missing row still comes back as 0 rows, not as an
  // error.
  auto rows = Run(sql, std::span<const DbValue>(values.begin(), values.size()), on_row, true, true);
  if (!rows) return rows.Err();
  return *rows > 0;
}

Result<int64_t> DbConn::ExecuteOnce(const std::string& sql, std::initializer_list<DbValue> values,
                                    const DbRowFn& on_row) {
  return Run(sql, std::span<const DbValue>(values.begin(), values.size()), on_row, false, false);
}

// Autocommit is off between BEGIN and the end of the transaction. It also comes back on when
// SQLite itself rolls back after a severe error, which is how Database::RunBatch notices.
bool DbConn::InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

Result<int64_t> DbConn::Run(const std::string& sql, std::span<const DbValue> values,
                            const DbRowFn& on_row, bool keep, bool expect_row) {
  // The measured time covers preparing, waiting for locks and the row callbacks, so a slow
  // `on_row` is reported as a slow statement.
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> result = Step(sql, values, on_row, keep);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const int64_t rows = result ? *result : 0;
  std::string_view failure;
  if (!result) {
    failure = result.Err().Text();
  } else if (expect_row && rows == 0) {
    failure = kRecordNotFound;
  }
  if (!failure.empty() || elapsed > kSlowStatement) {
    Stdout().Write(FormatDbReport(failure, sql, values, elapsed, rows));
  }
  return result;
}

Result<int64_t> DbConn::Step(const std::string& sql, std::span<const DbValue> values,
                             const DbRowFn& on_row, bool keep) {
  StmtPtr once;
  sqlite3_stmt* stmt = nullptr;
  if (keep) {
    // The key is the exact SQL text and entries stay as long as the connection, so varying values
    // belong in `values`, not in the text. `on_row` must not execute the same text again, as it
    // would get the very statement being stepped.
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      auto prepared = Prepare(sql);
      if (!prepared) return prepared.Err();
      it = statements_.emplace(sql, std::move(*prepared)).first;
    }
    stmt = it->second.get();
  } else {
    auto prepared = Prepare(sql);
    if (!prepared) return prepared.Err();
    once = std::move(*prepared);
    stmt = once.get();
  }
  // Declared after `once`, so it is destroyed first and the reset happens before a one-off
  // statement is finalised.
  const ResetOnExit reset(stmt);

  // SQLite would treat a parameter left unbound as NULL without complaint. Two placeholders with
  // one value end here as "statement takes 2 values, 1 given".
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != values.size()) {
    return Error("statement takes " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
                 " values, " + std::to_string(values.size()) + " given");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const auto& value = values[i].Get();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* i64 = std::get_if<int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt, index, *i64);
    } else if (const auto* u64 = std::get_if<uint64_t>(&value)) {
      // SQLite integers are signed 64-bit: 9223372036854775807 is still bound, while one more
      // would turn negative in the cast and is refused.
      if (*u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error(std::string(kHighBitRefused));
      }
      rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(*u64));
    } else {
      const auto& text = std::get<std::string>(value);
      // The values outlive the statement's run, so SQLite need not copy them.
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return LastError();
  }

  const int64_t changes_before = sqlite3_total_changes64(db_.get());
  int64_t rows = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return LastError();
    ++rows;
    if (on_row) {
      // Leaving in the middle of the rows is fine for a cached statement, because `reset` rewinds
      // it on the way out.
      if (Status st = on_row(DbRow(stmt))) return *st;
    }
  }
  // The statement's own rows: the total also counts what foreign keys
  // deleted along with them (pending deliveries with their messages).
  if (sqlite3_column_count(stmt) == 0) {
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE. After an UPDATE of 3
    // rows, a COMMIT would still read 3; the unchanged total shows that it changed nothing, giving
    // 0.
    rows = sqlite3_total_changes64(db_.get()) == changes_before ? 0 : sqlite3_changes64(db_.get());
  }
  return rows;
}

Result<DbConn::StmtPtr> DbConn::Prepare(const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()) + 1,
                                    &raw, &tail);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return LastError();
  // SQLite reports success without a statement for text that is empty or holds only comments.
  if (!stmt) return Error("empty statement");
  // Only the first statement is compiled: for "A; B" the tail is " B", which would otherwise be
  // dropped silently.
  if (tail != nullptr && !Blank(tail)) return Error("one statement at a time");
  return stmt;
}

// The message belongs to the latest call on the connection, so this has to run before any other
// SQLite call.
Error DbConn::LastError() const { return Error(sqlite3_errmsg(db_.get())); }

}  // namespace quorvel
