/*
 * Reads and writes sessions, messages, replies, holders and pending deliveries as SQLite rows on
 * the connection the caller passes in. Columns are read by position, so a SELECT list and its
 * callback have to change together. Operations that write several rows run their steps inside
 * InTransaction, where a returned error undoes the earlier ones. A waiting visitor message enters
 * the pending table in StoreVisitorMessage, is read by LoadPendingDeliveries and leaves through
 * RemovePendingDelivery. For lookups a failure is an error, while an absent row is an ordinary
 * empty result.
 */
#include "server/store/db_rows.hpp"

#include "server/store/db_time.hpp"
#include "server/store/db_transaction.hpp"

namespace quorvel {

namespace {

// The placeholders are filled by position: the argument list in InsertSession has to keep this
// column order.
const std::string kInsertSession =
    "INSERT INTO `sessions` (`id`,`created_at`,`seq_in_max`,`seq_out`,`metadata`) "
    "VALUES (?,?,?,?,?)";
const std::string kFindSession =
    "SELECT `id`,`created_at`,`seq_in_max`,`seq_out`,`metadata` FROM `sessions` "
    "WHERE id = ? LIMIT 1";
const std::string kInsertMessage =
    "INSERT INTO `messages` (`id`,`session_id`,`is_response`,`content`,`created_at`,`seq_num`,"
    "`metadata`) VALUES (?,?,?,?,?,?,?)";
// A reply's quick replies are a row of their own, taken along when the
// reply is deleted: the messages table keeps exactly its columns.
const std::string kInsertActions = "INSERT INTO `reply_actions` (`message_id`,`actions`) VALUES (?,?)";
// The author of an operator's reply, beside it for the same reason.
const std::string kInsertAuthor = "INSERT INTO `reply_authors` (`message_id`,`operator`) VALUES (?,?)";
// The first placeholder is the inline limit, the second the session. The cast to BLOB makes
// length() count bytes instead of characters: "héllo" is 5 characters but 6 bytes, so a limit of 5
// leaves it out. A content over the limit comes back as NULL, just as a stored NULL does; the
// separate `IS NULL` column (7) tells the two apart.
const std::string kRecentMessagesQuery =
    "SELECT m.`id`,m.`session_id`,m.`is_response`,"
    "CASE WHEN length(CAST(m.`content` AS BLOB)) <= ? THEN m.`content` END,"
    "m.`created_at`,m.`seq_num`,m.`metadata`,m.`content` IS NULL,coalesce(a.`actions`,'') "
    "FROM `messages` m LEFT JOIN `reply_actions` a ON a.`message_id` = m.`id` "
    "WHERE m.session_id = ? ORDER BY m.created_at DESC LIMIT " +
    std::to_string(kRecentMessages);
// The LEFT JOIN keeps messages that have no `reply_actions` row; an inner join would make them
// look missing.
const std::string kFindMessage =
    "SELECT m.`id`,m.`session_id`,m.`is_response`,m.`content`,m.`created_at`,m.`seq_num`,m.`metadata`,"
    "coalesce(a.`actions`,'') FROM `messages` m LEFT JOIN `reply_actions` a ON a.`message_id` = m.`id` "
    "WHERE m.id = ? LIMIT 1";
const std::string kMessageContent = "SELECT `content` FROM `messages` WHERE id = ? LIMIT 1";
// The `<` makes the update its own duplicate check. With 7 stored, a message numbered 7 changes no
// row, while 8 or 10 raises the value, so gaps in the numbering are accepted.
const std::string kRaiseSeqInMax = "UPDATE `sessions` SET `seq_in_max` = ? WHERE id = ? AND `seq_in_max` < ?";
const std::string kSeqInMax = "SELECT `seq_in_max` FROM `sessions` WHERE id = ? LIMIT 1";
// RETURNING gives the value after the increment: a stored 4 becomes 5 and 5 comes back, with no
// second read that another writer could get in front of.
const std::string kNextSeqOut = "UPDATE `sessions` SET `seq_out` = `seq_out` + 1 WHERE id = ? RETURNING `seq_out`";
const std::string kDeleteMessages = "DELETE FROM `messages` WHERE session_id = ?";
const std::string kDeleteSession = "DELETE FROM `sessions` WHERE id = ?";
// Times are compared as the texts they are stored as: within one offset from
// UTC that is their order, close enough for a retention of days.
const std::string kSweepCandidates =
    "SELECT s.`id`, coalesce((SELECT max(m.`created_at`) FROM `messages` m WHERE m.session_id = s.`id`), "
    "s.`created_at`) FROM `sessions` s WHERE s.`id` > ? ORDER BY s.`id` LIMIT ?";
// A conversation as the console lists it, from the sessions in `c` (id,
// last_at). Times compare as the texts they are stored as.
const std::string kConversationColumns =
    "SELECT c.id, coalesce((SELECT substr(m.`content`, 1, " + std::to_string(kConversationTextChars) +
    ") FROM `messages` m WHERE m.session_id = c.id AND m.is_response = 0 ORDER BY m.created_at DESC LIMIT 1), ''), "
    "c.last_at, (SELECT count(*) FROM `messages` m WHERE m.session_id = c.id AND m.is_response = 0 AND "
    "m.created_at > coalesce((SELECT max(r.created_at) FROM `messages` r WHERE r.session_id = c.id AND "
    "r.is_response = 1), '')), coalesce((SELECT h.`operator` FROM `session_holders` h WHERE h.session_id = c.id), '') "
    "FROM c ORDER BY c.last_at DESC";
// The LIMIT sits inside `c`, so the subqueries for text, unread count and holder run for the
// chosen conversations and not for the whole table. Sessions without messages have no group here
// and are not listed. These strings are joined at start-up in order of definition, so the shared
// column text has to stay above its users.
const std::string kListConversations =
    "WITH c AS (SELECT session_id AS id, max(created_at) AS last_at FROM `messages` GROUP BY session_id "
    "ORDER BY last_at DESC LIMIT ?) " + kConversationColumns;
// GROUP BY matters even for a single session: without it max() would yield one row of NULLs for a
// session that has no messages, and the lookup would seem to find something.
const std::string kFindConversation =
    "WITH c AS (SELECT session_id AS id, max(created_at) AS last_at FROM `messages` WHERE session_id = ? "
    "GROUP BY session_id) " + kConversationColumns;
// Columns 0 to 6 match kFindMessage, but column 7 is the reply's operator here and its actions
// there.
const std::string kConsoleMessageColumns =
    "SELECT m.`id`,m.`session_id`,m.`is_response`,m.`content`,m.`created_at`,m.`seq_num`,m.`metadata`,"
    "coalesce(a.`operator`,'') FROM `messages` m LEFT JOIN `reply_authors` a ON a.`message_id` = m.`id` ";
// Ordering by id after the time gives messages with equal times a fixed order, which
// kMessagesBefore relies on to continue a page without skipping or repeating one.
const std::string kNewestMessages =
    kConsoleMessageColumns + "WHERE m.session_id = ? ORDER BY m.created_at DESC, m.id DESC LIMIT ?";
// Compares time and id as a pair. If the message given has time T and id "m5", then "m3" at T
// belongs to the earlier page and "m7" at T does not. If that message no longer exists, the
// comparison is NULL and the page is empty.
const std::string kMessagesBefore =
    kConsoleMessageColumns +
    "WHERE m.session_id = ? AND (m.created_at, m.id) < (SELECT b.created_at, b.id FROM `messages` b WHERE b.id = ?) "
    "ORDER BY m.created_at DESC, m.id DESC LIMIT ?";
const std::string kLoadHolders = "SELECT `session_id`, `operator` FROM `session_holders`";
// Selecting from `sessions` turns an unknown session into zero inserted rows instead of a foreign
// key error, and SetHolder reads that count. The placeholders are operator, time, session. On
// conflict the holder is replaced and `since` starts again, even when the operator is the same.
const std::string kSetHolder =
    "INSERT INTO `session_holders` (`session_id`,`operator`,`since`) SELECT `id`, ?, ? FROM `sessions` WHERE id = ? "
    "ON CONFLICT (`session_id`) DO UPDATE SET `operator` = excluded.`operator`, `since` = excluded.`since`";
const std::string kClearHolder = "DELETE FROM `session_holders` WHERE `session_id` = ?";
const std::string kSessionExists = "SELECT 1 FROM `sessions` WHERE id = ? LIMIT 1";
const std::string kAddPending = "INSERT INTO `pending_deliveries` (`message_id`) VALUES (?)";
const std::string kRemovePending = "DELETE FROM `pending_deliveries` WHERE `message_id` = ?";
// max() over an empty table is NULL; coalesce turns that into position 0, which lies below the
// rowids SQLite assigns by itself.
const std::string kLastPending = "SELECT coalesce(max(rowid), 0) FROM `pending_deliveries`";
const std::string kCountPending = "SELECT count(*) FROM `pending_deliveries`";
// The range excludes `after` and includes `through`. With positions 4 to 7 pending, after 3,
// through 7 and limit 2 give 4 and 5, and the next call passes 5 as `after`. The upper bound lets
// a caller stop at a known position instead of following messages stored meanwhile.
const std::string kLoadPending =
    "SELECT p.rowid, m.`id`, m.`session_id`, m.`is_response`, m.`content`, m.`created_at`, m.`seq_num`, "
    "m.`metadata` FROM `pending_deliveries` p JOIN `messages` m ON m.`id` = p.`message_id` "
    "WHERE p.rowid > ? AND p.rowid <= ? ORDER BY p.rowid LIMIT ?";

// A missing time reads as the zero point; a malformed one is an error.
Status ReadTime(const DbRow& row, int column, std::chrono::system_clock::time_point& out) {
  if (row.IsNull(column)) {
    out = {};
    return std::nullopt;
  }
  // `out` is assigned only once parsing has succeeded, so callers that ignore the returned error
  // keep the time they passed in.
  auto parsed = ParseDbTime(row.Text(column));
  if (!parsed) return parsed.Err();
  out = *parsed;
  return std::nullopt;
}

// Counters are written as signed 64-bit integers; they read back the same.
uint64_t ReadCounter(const DbRow& row, int column) {
  return static_cast<uint64_t>(row.Int64(column));
}

// Drops the row count where only failure matters. A statement that changed no rows therefore
// counts as success.
Status Done(const Result<int64_t>& result) {
  if (!result) return result.Err();
  return std::nullopt;
}

// The steps of the operations below; each is one statement.

// Raises seq_in_max to `seq` only if it is below it; false (nothing
// written) when it is not.
Result<bool> RaiseSessionSeqInMax(DbConn& conn, const std::string& id, uint64_t seq) {
  Result<int64_t> changed = conn.Execute(kRaiseSeqInMax, {seq, id, seq});
  if (!changed) return changed.Err();
  // Zero changed rows means either that the stored number is already high enough or that the
  // session does not exist; the caller has to tell these apart with SessionSeqInMax.
  return *changed > 0;
}

// std::nullopt when there is no such session.
Result<std::optional<uint64_t>> SessionSeqInMax(DbConn& conn, const std::string& id) {
  // Stays empty unless the callback runs, which is how a missing session is told from a stored 0.
  std::optional<uint64_t> value;
  auto read = conn.Execute(kSeqInMax, {id}, [&](const DbRow& row) -> Status {
    value = ReadCounter(row, 0);
    return std::nullopt;
  });
  if (!read) return read.Err();
  return value;
}

// seq_out raised by one in the row, read back in the same statement;
// std::nullopt when there is no such session.
Result<std::optional<uint64_t>> NextSessionSeqOut(DbConn& conn, const std::string& id) {
  std::optional<uint64_t> next;
  auto read = conn.Execute(kNextSeqOut, {id}, [&](const DbRow& row) -> Status {
    next = ReadCounter(row, 0);
    return std::nullopt;
  });
  if (!read) return read.Err();
  return next;
}

// Writes the `messages` row alone. Operator and Actions of the row are not stored here; StoreReply
// adds them to their own tables.
Status InsertMessage(DbConn& conn, const MessageRow& row) {
  return Done(conn.Execute(kInsertMessage, {row.Id, row.SessionId, row.IsResponse, row.Content,
                                            row.CreatedAt, row.SeqNum, row.Metadata}));
}

Result<int64_t> DeleteSessionRows(DbConn& conn, const std::string& id) {
  // Messages go first because their foreign key to `sessions` has no cascade, so a session that
  // still has messages could not be deleted. Pending deliveries, actions and authors follow their
  // message by cascade, and the holder follows the session.
  Result<int64_t> messages = conn.Execute(kDeleteMessages, {id});
  if (!messages) return messages.Err();
  // The session's own count is not checked: deleting an unknown id succeeds and reports 0
  // messages.
  if (Result<int64_t> session = conn.Execute(kDeleteSession, {id}); !session) return session.Err();
  return *messages;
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
    // Read last so that its result becomes the callback's: a malformed creation time is an error
    // here, not a session with a made-up time.
    return ReadTime(row, 1, session.CreatedAt);
  });
  if (!found) return found.Err();
  // No such session is a successful result holding an empty optional; callers have two levels to
  // check.
  if (!*found) return std::optional<SessionRow>();
  return std::optional<SessionRow>(std::move(session));
}

// Raising seq_in_max comes first and decides whether the message is new. With 7 stored, message 7
// writes nothing and returns 7, while message 8 is inserted and returns std::nullopt. An empty
// result thus means "stored now". Because all steps share one transaction, a failed insert also
// takes back the raise, and the same message can be sent again.
Result<std::optional<uint64_t>> StoreVisitorMessage(DbConn& conn, const MessageRow& row, bool waiting) {
  std::optional<uint64_t> stored_before;
  Status failed = InTransaction(conn, [&]() -> Status {
    Result<bool> raised = RaiseSessionSeqInMax(conn, row.SessionId, row.SeqNum);
    if (!raised) return raised.Err();
    if (!*raised) {
      Result<std::optional<uint64_t>> current = SessionSeqInMax(conn, row.SessionId);
      if (!current) return current.Err();
      // The raise also changes nothing when the session is gone; reporting that as a duplicate
      // would make a lost message look stored.
      if (!current->has_value()) return Error("session " + row.SessionId + " was deleted");
      stored_before = **current;
      return std::nullopt;
    }
    if (Status err = InsertMessage(conn, row)) return err;
    if (!waiting) return std::nullopt;
    // Has to follow the insert: the pending row refers to the message by foreign key.
    return Done(conn.Execute(kAddPending, {row.Id}));
  });
  if (failed) return *failed;
  return stored_before;
}

Result<std::optional<uint64_t>> StoreReply(DbConn& conn, const MessageRow& reply) {
  // A copy, since the number is assigned inside the transaction and the caller's row is const.
  MessageRow row = reply;
  std::optional<uint64_t> number;
  Status failed = InTransaction(conn, [&]() -> Status {
    Result<std::optional<uint64_t>> next = NextSessionSeqOut(conn, row.SessionId);
    if (!next) return next.Err();
    number = *next;
    // Without a session nothing has been written so far, so the transaction ends normally and the
    // empty number tells the caller.
    if (!number) return std::nullopt;
    row.SeqNum = *number;
    // The message precedes its author and actions, whose rows refer to it by foreign key.
    if (Status err = InsertMessage(conn, row)) return err;
    if (!row.Operator.empty()) {
      if (Status err = Done(conn.Execute(kInsertAuthor, {row.Id, row.Operator}))) return err;
    }
    if (row.Actions.empty()) return std::nullopt;
    return Done(conn.Execute(kInsertActions, {row.Id, row.Actions}));
  });
  // Checked before `number` is returned, because the number may already be set when a later insert
  // fails; by then the raised seq_out has been undone and that number belongs to no stored reply.
  if (failed) return *failed;
  return number;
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
                             message.Row.Actions = row.Text(8);
                             // The time error is kept with its message instead of being returned,
                             // so one malformed row does not cost the caller the rest of the
                             // history.
                             message.Problem = ReadTime(row, 4, message.Row.CreatedAt);
                             messages.push_back(std::move(message));
                             return std::nullopt;
                           });
  if (!read) return read.Err();
  return messages;
}

Result<std::optional<std::string>> LoadMessageContent(DbConn& conn, const std::string& id) {
  // A message with empty content yields an empty string, a deleted one std::nullopt.
  std::string content;
  auto found = conn.QueryRow(kMessageContent, {id}, [&](const DbRow& row) -> Status {
    content = row.Text(0);
    return std::nullopt;
  });
  if (!found) return found.Err();
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(content));
}

Result<std::optional<MessageRow>> FindMessage(DbConn& conn, const std::string& id) {
  // Operator is not among the columns read, so it keeps its default in the result.
  MessageRow message;
  auto found = conn.QueryRow(kFindMessage, {id}, [&](const DbRow& row) -> Status {
    message.Id = row.Text(0);
    message.SessionId = row.Text(1);
    message.IsResponse = row.Int64(2) != 0;
    message.Content = row.Text(3);
    message.SeqNum = ReadCounter(row, 5);
    message.Metadata = row.Text(6);
    message.Actions = row.Text(7);
    return ReadTime(row, 4, message.CreatedAt);
  });
  if (!found) return found.Err();
  if (!*found) return std::optional<MessageRow>();
  return std::optional<MessageRow>(std::move(message));
}

Result<int64_t> DeleteSession(DbConn& conn, const std::string& id) {
  Result<int64_t> messages = int64_t{0};
  Status failed = InTransaction(conn, [&]() -> Status {
    messages = DeleteSessionRows(conn, id);
    // The count travels out through `messages`; the status returned here is what decides whether
    // both deletes are kept.
    return messages ? Status() : Status(messages.Err());
  });
  if (failed) return *failed;
  return messages;
}

Result<SweepStep> SweepExpiredSessions(DbConn& conn, std::chrono::system_clock::time_point cutoff,
                                       const std::string& after, size_t limit) {
  struct Candidate {
    std::string id;
    std::string newest;  // the newest message's time, or the session's own
  };
  SweepStep step;
  Status failed = InTransaction(conn, [&]() -> Status {
    // Candidates are collected in full before anything is deleted, so the deletes do not change
    // tables that the SELECT is still reading.
    std::vector<Candidate> candidates;
    auto read = conn.Execute(kSweepCandidates, {after, static_cast<uint64_t>(limit)}, [&](const DbRow& row) -> Status {
      candidates.push_back({row.Text(0), row.Text(1)});
      return std::nullopt;
    });
    if (!read) return read.Err();
    // Set only for a full page, as the place to continue from. With a limit of 100, 100 candidates
    // give the last one's id, while 40 mean the end was reached and leave LastId untouched. It
    // comes from the candidates and not from the deleted sessions, so a pass that keeps them all
    // still moves forward.
    if (candidates.size() == limit) step.LastId = candidates.back().id;
    for (const Candidate& c : candidates) {
      // A time that cannot be read keeps its session: deleting on a guess is
      // worse than keeping.
      Result<std::chrono::system_clock::time_point> newest = ParseDbTime(c.newest);
      // A session whose newest time equals the cutoff is kept.
      if (!newest || *newest >= cutoff) continue;
      Result<int64_t> deleted = DeleteSessionRows(conn, c.id);
      // An error ends the whole pass and undoes the sessions already deleted in it; the counts in
      // `step` are then not returned.
      if (!deleted) return deleted.Err();
      ++step.Sessions;
      step.Messages += *deleted;
    }
    return std::nullopt;
  });
  if (failed) return *failed;
  return step;
}

namespace {

// Serves both the list and the single lookup, whose statements end in the same
// kConversationColumns and so share these column positions.
Result<std::vector<ConversationRow>> ReadConversations(DbConn& conn, const std::string& sql,
                                                       std::vector<DbValue> args) {
  std::vector<ConversationRow> out;
  auto read = conn.Execute(sql, std::span<const DbValue>(args), [&](const DbRow& row) -> Status {
    ConversationRow c;
    c.SessionId = row.Text(0);
    c.LastVisitorText = row.Text(1);
    // Visitor messages later than the newest reply. With visitor messages at 10:00, 10:06 and
    // 10:07 and a reply at 10:05, this is 2.
    c.Unread = row.Int64(3);
    c.Holder = row.Text(4);
    // A time that cannot be read sorts the conversation last, no more.
    ReadTime(row, 2, c.LastAt);
    out.push_back(std::move(c));
    return std::nullopt;
  });
  if (!read) return read.Err();
  return out;
}

}  // namespace

Result<std::vector<ConversationRow>> ListConversations(DbConn& conn, size_t limit) {
  return ReadConversations(conn, kListConversations, {static_cast<uint64_t>(limit)});
}

Result<std::optional<ConversationRow>> FindConversation(DbConn& conn, const std::string& session_id) {
  Result<std::vector<ConversationRow>> found = ReadConversations(conn, kFindConversation, {session_id});
  if (!found) return found.Err();
  // One session forms at most one group, so the result has no row or one; none also covers a
  // session that exists but has no messages.
  if (found->empty()) return std::optional<ConversationRow>();
  return std::optional<ConversationRow>(std::move(found->front()));
}

// Pages backwards, newest first: passing the id of a page's last message as `before` gives the
// next older page. Actions are not read here.
Result<std::vector<MessageRow>> LoadMessagesBefore(DbConn& conn, const std::string& session_id,
                                                   const std::string& before, size_t limit) {
  std::vector<MessageRow> out;
  // One callback for both statements, which share kConsoleMessageColumns.
  const auto read_row = [&](const DbRow& row) -> Status {
    MessageRow m;
    m.Id = row.Text(0);
    m.SessionId = row.Text(1);
    m.IsResponse = row.Int64(2) != 0;
    m.Content = row.Text(3);
    m.SeqNum = ReadCounter(row, 5);
    m.Metadata = row.Text(6);
    m.Operator = row.Text(7);
    // The status is dropped on purpose of display: a message with a malformed time still appears,
    // with CreatedAt left at its default.
    ReadTime(row, 4, m.CreatedAt);
    out.push_back(std::move(m));
    return std::nullopt;
  };
  const uint64_t n = limit;
  auto read = before.empty() ? conn.Execute(kNewestMessages, {session_id, n}, read_row)
                             : conn.Execute(kMessagesBefore, {session_id, before, n}, read_row);
  if (!read) return read.Err();
  return out;
}

// Pairs of session id and operator, in no particular order since the statement has no ORDER BY.
Result<std::vector<std::pair<std::string, std::string>>> LoadHolders(DbConn& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  auto read = conn.Execute(kLoadHolders, {}, [&](const DbRow& row) -> Status {
    out.emplace_back(row.Text(0), row.Text(1));
    return std::nullopt;
  });
  if (!read) return read.Err();
  return out;
}

// The result tells whether the session exists, both when setting a holder and when clearing one
// with an empty `holder`.
Result<bool> SetHolder(DbConn& conn, const std::string& session_id, const std::string& holder,
                       std::chrono::system_clock::time_point now) {
  if (!holder.empty()) {
    Result<int64_t> set = conn.Execute(kSetHolder, {holder, now, session_id});
    if (!set) return set.Err();
    return *set > 0;
  }
  if (Result<int64_t> cleared = conn.Execute(kClearHolder, {session_id}); !cleared) return cleared.Err();
  // The delete's count cannot answer this, as it is 0 both for a session nobody holds and for one
  // that does not exist.
  Result<bool> exists = conn.QueryRow(kSessionExists, {session_id}, [](const DbRow&) -> Status { return std::nullopt; });
  if (!exists) return exists.Err();
  return *exists;
}

// Removing a delivery that is already gone succeeds, so repeating the call does no harm.
Status RemovePendingDelivery(DbConn& conn, const std::string& message_id) {
  return Done(conn.Execute(kRemovePending, {message_id}));
}

Result<int64_t> LastPendingPosition(DbConn& conn) {
  int64_t last = 0;
  auto read = conn.Execute(kLastPending, {}, [&](const DbRow& row) -> Status {
    last = row.Int64(0);
    return std::nullopt;
  });
  if (!read) return read.Err();
  return last;
}

Result<int64_t> CountPendingDeliveries(DbConn& conn) {
  int64_t count = 0;
  auto read = conn.Execute(kCountPending, {}, [&](const DbRow& row) -> Status {
    count = row.Int64(0);
    return std::nullopt;
  });
  if (!read) return read.Err();
  return count;
}

// Loading leaves the deliveries in the table; a message not yet removed with RemovePendingDelivery
// is returned again for the same range.
Result<std::vector<PendingDelivery>> LoadPendingDeliveries(DbConn& conn, int64_t after, int64_t through,
                                                           size_t limit) {
  std::vector<PendingDelivery> pending;
  auto read = conn.Execute(kLoadPending, {after, through, static_cast<uint64_t>(limit)},
                           [&](const DbRow& row) -> Status {
                             PendingDelivery p;
                             // The rowid of the pending row, to be passed as `after` for the next
                             // batch; it is unrelated to the message's SeqNum.
                             p.Position = row.Int64(0);
                             p.Row.Id = row.Text(1);
                             p.Row.SessionId = row.Text(2);
                             p.Row.IsResponse = row.Int64(3) != 0;
                             p.Row.Content = row.Text(4);
                             p.Row.SeqNum = ReadCounter(row, 6);
                             p.Row.Metadata = row.Text(7);
                             // A malformed time is no reason to keep a message from its backend.
                             ReadTime(row, 5, p.Row.CreatedAt);
                             pending.push_back(std::move(p));
                             return std::nullopt;
                           });
  if (!read) return read.Err();
  return pending;
}

}  // namespace quorvel
