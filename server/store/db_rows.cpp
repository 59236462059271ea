#include "server/store/db_rows.hpp"

#include "server/store/db_time.hpp"

namespace quorvel {

MessageRow RowOf(const Message& m) {
  return MessageRow{m.Id.String(), m.SessionId.String(), m.IsResponse, m.Content, m.CreatedAt, m.SeqNum, m.Metadata};
}

Result<Message> MessageOf(MessageRow row) {
  Result<Uuid> id = ParseUuid(row.Id);
  if (!id) return id.Err().Wrap("stored message id");
  Result<Uuid> session_id = ParseUuid(row.SessionId);
  if (!session_id) return session_id.Err().Wrap("stored session id");
  Message m;
  m.Id = *id;
  m.SessionId = *session_id;
  m.IsResponse = row.IsResponse;
  m.Content = std::move(row.Content);
  m.CreatedAt = row.CreatedAt;
  m.SeqNum = row.SeqNum;
  m.Metadata = std::move(row.Metadata);
  return m;
}

namespace {

const std::string kInsertSession =
    "INSERT INTO `sessions` (`id`,`created_at`,`seq_in_max`,`seq_out`,`metadata`) "
    "VALUES (?,?,?,?,?)";
const std::string kFindSession =
    "SELECT `id`,`created_at`,`seq_in_max`,`seq_out`,`metadata` FROM `sessions` "
    "WHERE id = ? LIMIT 1";
const std::string kSetSeqInMax = "UPDATE `sessions` SET `seq_in_max` = ? WHERE id = ?";
const std::string kSetSeqOut = "UPDATE `sessions` SET `seq_out` = ? WHERE id = ?";
const std::string kInsertMessage =
    "INSERT INTO `messages` (`id`,`session_id`,`is_response`,`content`,`created_at`,`seq_num`,"
    "`metadata`) VALUES (?,?,?,?,?,?,?)";
const std::string kRecentMessagesQuery =
    "SELECT `id`,`session_id`,`is_response`,"
    "CASE WHEN length(CAST(`content` AS BLOB)) <= ? THEN `content` END,"
    "`created_at`,`seq_num`,`metadata`,`content` IS NULL "
    "FROM `messages` WHERE session_id = ? ORDER BY created_at DESC LIMIT " +
    std::to_string(kRecentMessages);
const std::string kMessageContent = "SELECT `content` FROM `messages` WHERE id = ? LIMIT 1";

// A missing time reads as the zero point; a malformed one is an error.
Status ReadTime(const DbRow& row, int column, std::chrono::system_clock::time_point& out) {
  if (row.IsNull(column)) {
    out = {};
    return std::nullopt;
  }
  auto parsed = ParseDbTime(row.Text(column));
  if (!parsed) return parsed.Err();
  out = *parsed;
  return std::nullopt;
}

// Counters are written as signed 64-bit integers; they read back the same.
uint64_t ReadCounter(const DbRow& row, int column) {
  return static_cast<uint64_t>(row.Int64(column));
}

Status Done(const Result<int64_t>& result) {
  if (!result) return result.Err();
  return std::nullopt;
}

}  // namespace

Status InsertSession(DbConn& conn, const SessionRow& row) {
  return Done(conn.Execute(kInsertSession,
                           {row.Id, row.CreatedAt, row.SeqInMax, row.SeqOut, row.Metadata}));
}

Result<std::optional<SessionRow>> FindSession(DbConn& conn, const std::string& id) {
  SessionRow session;
  auto found = conn.QueryRow(kFindSession, {id}, [&](const DbRow& row) -> Status {
    session.Id = row.Text(0);
    session.SeqInMax = ReadCounter(row, 2);
    session.SeqOut = ReadCounter(row, 3);
    session.Metadata = row.Text(4);
    return ReadTime(row, 1, session.CreatedAt);
  });
  if (!found) return found.Err();
  if (!*found) return std::optional<SessionRow>();
  return std::optional<SessionRow>(std::move(session));
}

Status SetSessionSeqInMax(DbConn& conn, const std::string& id, uint64_t seq_in_max) {
  return Done(conn.Execute(kSetSeqInMax, {seq_in_max, id}));
}

Status SetSessionSeqOut(DbConn& conn, const std::string& id, uint64_t seq_out) {
  return Done(conn.Execute(kSetSeqOut, {seq_out, id}));
}

Status InsertMessage(DbConn& conn, const MessageRow& row) {
  return Done(conn.Execute(kInsertMessage, {row.Id, row.SessionId, row.IsResponse, row.Content,
                                            row.CreatedAt, row.SeqNum, row.Metadata}));
}

Result<std::vector<HistoryRow>> LoadRecentMessages(DbConn& conn, const std::string& session_id,
                                                   size_t inline_limit) {
  std::vector<HistoryRow> messages;
  auto read = conn.Execute(kRecentMessagesQuery, {static_cast<uint64_t>(inline_limit), session_id},
                           [&](const DbRow& row) -> Status {
                             HistoryRow message;
                             message.Row.Id = row.Text(0);
                             message.Row.SessionId = row.Text(1);
                             message.Row.IsResponse = row.Int64(2) != 0;
                             // A NULL content reads as empty and is loaded.
                             message.ContentLoaded = !row.IsNull(3) || row.Int64(7) != 0;
                             message.Row.Content = row.Text(3);
                             message.Row.SeqNum = ReadCounter(row, 5);
                             message.Row.Metadata = row.Text(6);
                             message.Problem = ReadTime(row, 4, message.Row.CreatedAt);
                             messages.push_back(std::move(message));
                             return std::nullopt;
                           });
  if (!read) return read.Err();
  return messages;
}

Result<std::optional<std::string>> LoadMessageContent(DbConn& conn, const std::string& id) {
  std::string content;
  auto found = conn.QueryRow(kMessageContent, {id}, [&](const DbRow& row) -> Status {
    content = row.Text(0);
    return std::nullopt;
  });
  if (!found) return found.Err();
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(content));
}

}  // namespace quorvel
