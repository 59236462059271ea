#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct pg_conn;
struct pg_result;

namespace quorvel {

// A statement's parameter in PostgreSQL's text form; std::nullopt is NULL.
using PgParam = std::optional<std::string>;

// What one statement returned: its rows as text, or how many rows it
// changed.
class PgResult {
 public:
  int Rows() const;
  bool IsNull(int row, int column) const;
  std::string Text(int row, int column) const;
  int64_t Int64(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t Affected() const;

 private:
  friend class PgConn;
  struct Clear {
    void operator()(pg_result* result) const;
  };
  explicit PgResult(pg_result* result) : result_(result) {}
  std::unique_ptr<pg_result, Clear> result_;
};

// One PostgreSQL connection, used by one thread at a time. Statements run
// with parameters in text form, so that values never become part of the
// SQL text.
class PgConn {
 public:
  // Connects to `url` (postgresql://user@host:port/db?...). The error
  // carries libpq's message.
  static Result<std::unique_ptr<PgConn>> Open(const std::string& url);

  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement (or, without parameters, several separated by
  // semicolons). The error carries the server's message; LastState then
  // gives its SQLSTATE ("40001" for a serialisation failure), empty when
  // the connection itself failed.
  Result<PgResult> Exec(std::string_view sql, std::span<const PgParam> params = {});
  Result<PgResult> Exec(std::string_view sql, std::initializer_list<PgParam> params) {
    return Exec(sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  const std::string& LastState() const { return last_state_; }

  // False once the connection to the server is gone.
  bool Healthy() const;
  // Healthy, also after the server closed an idle connection (a restart of
  // it), which libpq notices only on reading: anything waiting on the socket
  // between statements is read first.
  bool CheckAlive();
  // Connects again after the server went away.
  Status Reconnect();

  // For a connection that LISTENs: its socket, to wait on, and the
  // notifications that arrived, read without waiting; an error when the
  // connection broke.
  int Socket() const;
  Result<int> TakeNotifications();

 private:
  struct Finish {
    void operator()(pg_conn* conn) const;
  };
  explicit PgConn(pg_conn* conn) : conn_(conn) {}

  std::unique_ptr<pg_conn, Finish> conn_;
  std::string last_state_;
};

}  // namespace quorvel
