/*
 * Wraps libpq: PgConn owns a connection, and PgResult owns the reply to one statement and reads
 * its cells from text. Exec is the one path for statements; it turns libpq's statuses into a
 * Result and keeps the SQLSTATE of the last failure. Open and Reconnect both set the session's
 * encoding and time zone through it, since a new server session starts without them. CheckAlive
 * and TakeNotifications read what the server sent between statements.
 */
#include "server/store/pg_conn.hpp"

#include <poll.h>

#include <libpq-fe.h>

#include <charconv>
#include <vector>

namespace quorvel {

namespace {

// libpq's messages end with a newline; the texts here are single lines.
std::string OneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

void PgResult::Clear::operator()(pg_result* result) const { PQclear(result); }

int PgResult::Rows() const { return PQntuples(result_.get()); }

bool PgResult::IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

std::string PgResult::Text(int row, int column) const {
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

// Text that does not start with a number leaves the value at 0. libpq gives an empty string for
// NULL, so NULL also reads as 0, and IsNull is needed to tell them apart.
int64_t PgResult::Int64(int row, int column) const {
  const char* text = PQgetvalue(result_.get(), row, column);
  const char* end = text + PQgetlength(result_.get(), row, column);
  int64_t value = 0;
  std::from_chars(text, end, value);
  return value;
}

// libpq gives an empty string for commands that have no row count, which reads as 0 here.
int64_t PgResult::Affected() const {
  const char* text = PQcmdTuples(result_.get());
  int64_t value = 0;
  std::from_chars(text, text + std::char_traits<char>::length(text), value);
  return value;
}

void PgConn::Finish::operator()(pg_conn* conn) const { PQfinish(conn); }

Result<std::unique_ptr<PgConn>> PgConn::Open(const std::string& url) {
  // A server that does not answer at all would otherwise hold a store
  // thread until TCP gives up, minutes later.
  std::string address = url;
  if (address.find("connect_timeout") == std::string::npos) {
    const bool uri = address.starts_with("postgresql://") || address.starts_with("postgres://");
    address += uri ? (address.find('?') == std::string::npos ? "?" : "&") : " ";
    address += "connect_timeout=5";
  }
  pg_conn* raw = PQconnectdb(address.c_str());
  if (raw == nullptr) return Error("postgresql: out of memory");
  // Ownership is taken before the status is checked: a failed connection is still an object that
  // must be closed, and its message must be read before that.
  std::unique_ptr<PgConn> conn(new PgConn(raw));
  if (PQstatus(raw) != CONNECTION_OK) return Error("postgresql: " + OneLine(PQerrorMessage(raw)));
  // Notices ("already exists, skipping") and warnings would otherwise go to
  // standard error; failures come back as results.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // Replies and times in the forms the rows are read in, whatever the
  // server's defaults.
  if (auto set = conn->Exec("SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'"); !set) return set.Err();
  return conn;
}

PgConn::~PgConn() = default;

Result<PgResult> PgConn::Exec(std::string_view sql, std::span<const PgParam> params) {
  // Cleared first, so a failure without a server reply does not show the SQLSTATE of an earlier
  // statement.
  last_state_.clear();
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  // The pointers refer to the strings in `params`, which must stay in place until the call
  // returns. A null pointer is how libpq takes SQL NULL.
  for (const PgParam& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  const std::string text(sql);
  // PQexecParams accepts a single command, so text with several goes through PQexec, which returns
  // the result of the last one run.
  PgResult result(params.empty() && text.find(';') != std::string::npos
                      ? PQexec(conn_.get(), text.c_str())
                      : PQexecParams(conn_.get(), text.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), lengths.data(), nullptr, 0));
  // No result object means that libpq could not send the statement or ran out of memory; the
  // SQLSTATE stays empty.
  if (!result.result_) return Error("postgresql: " + OneLine(PQerrorMessage(conn_.get())));
  const ExecStatusType status = PQresultStatus(result.result_.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = PQresultErrorField(result.result_.get(), PG_DIAG_SQLSTATE);
  last_state_ = state != nullptr ? state : "";
  const char* message = PQresultErrorField(result.result_.get(), PG_DIAG_MESSAGE_PRIMARY);
  return Error("postgresql: " + OneLine(message != nullptr ? message : PQerrorMessage(conn_.get())));
}

bool PgConn::Healthy() const { return PQstatus(conn_.get()) == CONNECTION_OK; }

// Notifications found here are freed uncounted, so a later TakeNotifications on the same
// connection does not report them.
bool PgConn::CheckAlive() {
  if (!Healthy()) return false;
  pollfd waiting{PQsocket(conn_.get()), POLLIN, 0};
  // A timeout of zero makes this a look at the socket, not a wait.
  if (::poll(&waiting, 1, 0) > 0) {
    // A closing message or the end of the stream; notices are dropped.
    if (PQconsumeInput(conn_.get()) == 0) return false;
    while (PGnotify* note = PQnotifies(conn_.get())) PQfreemem(note);
  }
  return Healthy();
}

int PgConn::Socket() const { return PQsocket(conn_.get()); }

Result<int> PgConn::TakeNotifications() {
  if (PQconsumeInput(conn_.get()) == 0 || !Healthy()) {
    return Error("postgresql: " + OneLine(PQerrorMessage(conn_.get())));
  }
  // Only the number of notifications is kept, not their channels or payloads; 0 is a normal answer
  // when something else arrived.
  int count = 0;
  while (PGnotify* note = PQnotifies(conn_.get())) {
    PQfreemem(note);
    ++count;
  }
  return count;
}

// PQreset connects with the parameters given to Open, including the timeout. The server session is
// new, so its settings are made again, and a LISTEN would have to be issued again by the caller.
Status PgConn::Reconnect() {
  PQreset(conn_.get());
  if (PQstatus(conn_.get()) != CONNECTION_OK) return Error("postgresql: " + OneLine(PQerrorMessage(conn_.get())));
  if (auto set = Exec("SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'"); !set) return set.Err();
  return std::nullopt;
}

}  // namespace quorvel
