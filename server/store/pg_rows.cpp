/*
 * Holds the PostgreSQL statements for sessions, messages, pending deliveries and the console, with
 * the functions that bind their parameters and read their rows. Work that touches several tables
 * is written as one statement with WITH parts, so it succeeds or fails whole without a separate
 * BEGIN and COMMIT. Each function sends its values as text, passes an error on as it came, and
 * reads columns by position, so a statement's column list and its reader must change together.
 * Times pass through Micros and FromMicros, and 64-bit counters through Counter where they are
 * written.
 */
#include "server/store/pg_rows.hpp"

#include <chrono>
#include <limits>

namespace quorvel {

namespace {

using std::chrono::system_clock;

// Times go over the wire as microseconds since 1970, so that neither side's
// text forms or time zones come into it.
constexpr const char* kFromMicros = "('epoch'::timestamptz + $%d::bigint * interval '1 microsecond')";
// The epoch in seconds times a million, as an integer that Int64 can read: 1.5 s after 1970 gives
// 1500000.
constexpr const char* kToMicros = "(extract(epoch from %s) * 1000000)::bigint";

// `form` must hold exactly one conversion, of the type of the second argument. snprintf cuts at
// the buffer's end, so a form that grows past 127 characters when filled would yield broken SQL.
std::string Fill(const char* form, int n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, form, n);
  return buf;
}
std::string Fill(const char* form, const char* column) {
  char buf[128];
  std::snprintf(buf, sizeof buf, form, column);
  return buf;
}

// Rounds down to the column's precision: 1500 ns is sent as 1 microsecond, and a time 1 ns before
// 1970 as -1. A time read back can thus be earlier than the one stored, by less than a
// microsecond.
std::string Micros(system_clock::time_point t) {
  return std::to_string(std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count());
}

system_clock::time_point FromMicros(int64_t micros) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::microseconds(micros)));
}

// An array in PostgreSQL's text form, of ids and claim names: UUIDs, which
// need no quoting.
std::string ArrayOf(const std::vector<std::string>& items) {
  // Two items give "{a,b}". An empty list gives "{}", a valid array that `= ANY` matches with no
  // row.
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "}";
}

// Counters are bigint; the high half of uint64 has no place there.
Result<std::string> Counter(uint64_t value) {
  // 9223372036854775807 passes and 9223372036854775808 is refused. This is why the readers can
  // cast a stored counter back to uint64_t without meeting a negative number.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Error(std::string(kHighBitRefused));
  return std::to_string(value);
}

// These strings are built at start-up in the order they are declared, so a shared piece such as
// kMessageColumns or kLease must stand above the statements that join it in.
const std::string kInsertSession =
    "INSERT INTO sessions (id, created_at, seq_in_max, seq_out, metadata) VALUES ($1::uuid, " + Fill(kFromMicros, 2) +
    ", $3, $4, $5)";
const std::string kFindSession = "SELECT id::text, " + Fill(kToMicros, "created_at") +
                                 ", seq_in_max, seq_out, metadata FROM sessions WHERE id = $1::uuid";
// ReadMessage expects these seven columns in this order. A statement using them must name the
// messages table `m`, and puts its own columns before or after the group.
const std::string kMessageColumns = "m.id::text, m.session_id::text, m.is_response, m.content, " +
                                    Fill(kToMicros, "m.created_at") + ", m.seq_num, m.metadata";
const std::string kRemovePending = "DELETE FROM pending_deliveries WHERE message_id = ANY($1::uuid[])";
// A lease is set and judged by the server's now(), so the relays' own clocks need not agree.
const std::string kLease = "now() + interval '" + std::to_string(kClaimLeaseSeconds) + " seconds'";
// The inner SELECT takes the oldest rows that are unclaimed or whose lease ran out. SKIP LOCKED
// lets two relays claim at the same time: each passes over rows the other is updating instead of
// waiting for them. RETURNING promises no order, so the outer query sorts by position again.
const std::string kClaimPending =
    "WITH c AS (UPDATE pending_deliveries SET claimed_by = $1, claimed_until = " + kLease +
    " WHERE position IN (SELECT position FROM pending_deliveries WHERE claimed_by IS NULL OR claimed_until < now() "
    "ORDER BY position LIMIT $2::bigint FOR UPDATE SKIP LOCKED) RETURNING position, message_id) "
    "SELECT c.position, " + kMessageColumns + " FROM c JOIN messages m ON m.id = c.message_id ORDER BY c.position";
// Matches by claim name alone, so a row that another relay took over after the lease ran out
// carries a different name and is left to it. A row whose lease ran out but which nobody took is
// renewed.
const std::string kRenewClaims =
    "UPDATE pending_deliveries SET claimed_until = " + kLease + " WHERE claimed_by = ANY($1::text[])";
// A CASE without ELSE gives NULL, which is what frees a row. Rows listed in $3 move to the name $2
// and keep their lease end. The LIMIT 1 sends one notification however many rows were freed, and
// none when all were kept.
const std::string kReleaseClaims =
    "WITH r AS (UPDATE pending_deliveries SET "
    "claimed_by = CASE WHEN message_id = ANY($3::uuid[]) THEN $2::text END, "
    "claimed_until = CASE WHEN message_id = ANY($3::uuid[]) THEN claimed_until END "
    "WHERE claimed_by = ANY($1::text[]) RETURNING claimed_by) "
    "SELECT pg_notify('" + std::string(kPendingChannel) + "', '') FROM (SELECT 1 FROM r WHERE claimed_by IS NULL LIMIT 1) x";
// Both go in one statement: the foreign key is checked at its end, when
// neither is left.
const std::string kDeleteSession =
    "WITH m AS (DELETE FROM messages WHERE session_id = $1::uuid RETURNING 1), "
    "s AS (DELETE FROM sessions WHERE id = $1::uuid) SELECT count(*) FROM m";
// The main query sees the row as it was when the statement began: when
// nothing was raised that is the stored seq_in_max, and NULL means no
// session. A raise by another relay that the UPDATE waited for is not in
// that view: a seq_in_max below the message's number is read again.
const std::string kStoreVisitorMessage =
    "WITH r AS (UPDATE sessions SET seq_in_max = $6::bigint WHERE id = $2::uuid AND seq_in_max < $6::bigint RETURNING id), "
    "m AS (INSERT INTO messages (id, session_id, is_response, content, created_at, seq_num, metadata) "
    "SELECT $1::uuid, r.id, $3::boolean, $4::text, " + Fill(kFromMicros, 5) + ", $6::bigint, $7::text FROM r RETURNING id), "
    "p AS (INSERT INTO pending_deliveries (message_id, claimed_by, claimed_until) SELECT id, $8::text, "
    "CASE WHEN $8::text IS NULL THEN NULL ELSE now() + interval '" + std::to_string(kClaimLeaseSeconds) +
    " seconds' END FROM m WHERE $9::boolean RETURNING claimed_by), "
    "n AS (SELECT pg_notify('" + std::string(kPendingChannel) + "', '') FROM p WHERE p.claimed_by IS NULL) "
    "SELECT (SELECT count(*) FROM m), (SELECT seq_in_max FROM sessions WHERE id = $2::uuid), "
    "(SELECT count(*) FROM n)";
// A reply's quick replies go in a row of their own (reply_actions), in the
// same statement, only when it has some.
const std::string kStoreReply =
    "WITH n AS (UPDATE sessions SET seq_out = seq_out + 1 WHERE id = $2::uuid RETURNING seq_out), "
    "m AS (INSERT INTO messages (id, session_id, is_response, content, created_at, seq_num, metadata) "
    "SELECT $1::uuid, $2::uuid, true, $3::text, " + Fill(kFromMicros, 4) + ", n.seq_out, $5::text FROM n "
    "RETURNING id, seq_num), "
    "a AS (INSERT INTO reply_actions (message_id, actions) SELECT id, $6::text FROM m WHERE $6::text <> ''), "
    "u AS (INSERT INTO reply_authors (message_id, operator) SELECT id, $7::text FROM m WHERE $7::text <> '') "
    "SELECT seq_num FROM m";
// A conversation as the console lists it, from the sessions in `c` (id,
// last_at).
const std::string kConversationColumns =
    "SELECT c.id::text, coalesce((SELECT left(m.content, " + std::to_string(kConversationTextChars) +
    ") FROM messages m WHERE m.session_id = c.id AND NOT m.is_response ORDER BY m.created_at DESC LIMIT 1), ''), " +
    Fill(kToMicros, "c.last_at") +
    ", (SELECT count(*) FROM messages m WHERE m.session_id = c.id AND NOT m.is_response AND m.created_at > "
    "coalesce((SELECT max(r.created_at) FROM messages r WHERE r.session_id = c.id AND r.is_response), "
    "'-infinity')), coalesce((SELECT h.operator FROM session_holders h WHERE h.session_id = c.id), '') "
    "FROM c ORDER BY c.last_at DESC";
// Starts from messages, not sessions, so a session without messages is not listed. `last_at`
// covers both directions, a reply as well as a visitor's message.
const std::string kListConversations =
    "WITH c AS (SELECT session_id AS id, max(created_at) AS last_at FROM messages GROUP BY session_id "
    "ORDER BY last_at DESC LIMIT $1::bigint) " + kConversationColumns;
// Without the GROUP BY, max() over no messages would still return one row, of NULLs; with it a
// session that has no messages gives no row.
const std::string kFindConversation =
    "WITH c AS (SELECT session_id AS id, max(created_at) AS last_at FROM messages WHERE session_id = $1::uuid "
    "GROUP BY session_id) " + kConversationColumns;
// An unfinished statement: it ends inside the WHERE clause with a space, so that the two below can
// add a condition or go straight to ORDER BY. The operator follows the seven message columns, at
// index 7.
const std::string kConsoleMessages =
    "SELECT " + kMessageColumns + ", coalesce(a.operator, '') FROM messages m "
    "LEFT JOIN reply_authors a ON a.message_id = m.id WHERE m.session_id = $1::uuid ";
// The id settles the order of messages with equal times; paging needs a total order so that none
// is skipped or repeated at a page's edge.
const std::string kNewestMessages = kConsoleMessages + "ORDER BY m.created_at DESC, m.id DESC LIMIT $2::bigint";
// Compares time first and id second, the same order as the sort, and leaves out the message $3
// itself. If that message no longer exists the comparison is with NULL, and no rows come back.
const std::string kMessagesBefore =
    kConsoleMessages +
    "AND (m.created_at, m.id) < (SELECT b.created_at, b.id FROM messages b WHERE b.id = $3::uuid) "
    "ORDER BY m.created_at DESC, m.id DESC LIMIT $2::bigint";
const std::string kLoadHolders = "SELECT session_id::text, operator FROM session_holders";
// Selecting the id from sessions means that an unknown session inserts nothing instead of breaking
// a constraint, and the affected count of 0 reports it. Setting a holder again replaces the
// operator and restarts `since`.
const std::string kSetHolder =
    "INSERT INTO session_holders (session_id, operator, since) SELECT id, $2::text, now() FROM sessions "
    "WHERE id = $1::uuid ON CONFLICT (session_id) DO UPDATE SET operator = excluded.operator, since = excluded.since";
// Counts the session, not the deleted holder, so clearing a session that nobody holds still counts
// as done.
const std::string kClearHolder =
    "WITH d AS (DELETE FROM session_holders WHERE session_id = $1::uuid) "
    "SELECT count(*) FROM sessions WHERE id = $1::uuid";
// Content longer than $2 bytes (bytes, not characters) comes back as NULL to keep the reply small.
// Column 7 says whether the stored content is itself NULL, which tells the two cases apart. Rows
// come newest first.
const std::string kHistory =
    "SELECT m.id::text, m.session_id::text, m.is_response, "
    "CASE WHEN octet_length(m.content) <= $2::bigint THEN m.content END, " +
    Fill(kToMicros, "m.created_at") + ", m.seq_num, m.metadata, m.content IS NULL, coalesce(a.actions, '') "
    "FROM messages m LEFT JOIN reply_actions a ON a.message_id = m.id WHERE m.session_id = $1::uuid "
    "ORDER BY m.created_at DESC LIMIT " + std::to_string(quorvel::kRecentMessages);
const std::string kSeqInMax = "SELECT seq_in_max FROM sessions WHERE id = $1::uuid";
const std::string kMessageContent = "SELECT content FROM messages WHERE id = $1::uuid";
// Adds the quick replies at index 7; the LEFT JOIN keeps messages that have none, with empty text.
const std::string kFindMessage = "SELECT " + kMessageColumns +
                                 ", coalesce(a.actions, '') FROM messages m "
                                 "LEFT JOIN reply_actions a ON a.message_id = m.id WHERE m.id = $1::uuid";
// Looks at the next $2 sessions after id $1 and deletes those whose newest message, or creation
// time when there is none, is before the cutoff. The first two results describe the sessions
// looked at, not those deleted, so a sweep moves on even through a stretch where nothing has
// expired.
const std::string kSweep =
    "WITH c AS (SELECT id, created_at FROM sessions WHERE id > $1::uuid ORDER BY id LIMIT $2::bigint), "
    "e AS (SELECT c.id FROM c WHERE coalesce((SELECT max(m.created_at) FROM messages m WHERE m.session_id = c.id), "
    "c.created_at) < " + Fill(kFromMicros, 3) + "), "
    "dm AS (DELETE FROM messages WHERE session_id IN (SELECT id FROM e) RETURNING 1), "
    "ds AS (DELETE FROM sessions WHERE id IN (SELECT id FROM e) RETURNING 1) "
    "SELECT (SELECT count(*) FROM c), (SELECT id::text FROM c ORDER BY id DESC LIMIT 1), (SELECT count(*) FROM ds), "
    "(SELECT count(*) FROM dm)";
const std::string kLastPending = "SELECT coalesce(max(position), 0) FROM pending_deliveries";
const std::string kCountPending = "SELECT count(*) FROM pending_deliveries";
// The range leaves out $1 and includes $2: after 10 through 12 gives positions 11 and 12.
const std::string kLoadPending = "SELECT p.position, " + kMessageColumns +
                                 " FROM pending_deliveries p JOIN messages m ON m.id = p.message_id "
                                 "WHERE p.position > $1::bigint AND p.position <= $2::bigint ORDER BY p.position LIMIT $3::bigint";

// `first` is the index of the message's id, 1 when a position column comes before it and 0
// otherwise. Actions and Operator are not among the shared columns; callers whose statement has
// them fill them in afterwards.
MessageRow ReadMessage(const PgResult& r, int row, int first) {
  MessageRow m;
  m.Id = r.Text(row, first);
  m.SessionId = r.Text(row, first + 1);
  // PostgreSQL writes a boolean as "t" or "f" in text form.
  m.IsResponse = r.Text(row, first + 2) == "t";
  m.Content = r.Text(row, first + 3);
  m.CreatedAt = FromMicros(r.Int64(row, first + 4));
  m.SeqNum = static_cast<uint64_t>(r.Int64(row, first + 5));
  m.Metadata = r.Text(row, first + 6);
  return m;
}

Status Done(const Result<PgResult>& result) {
  if (!result) return result.Err();
  return std::nullopt;
}

}  // namespace

// Both counters are checked before anything is sent, so a refused value leaves the table
// untouched.
Status PgInsertSession(PgConn& conn, const SessionRow& row) {
  auto in = Counter(row.SeqInMax);
  if (!in) return in.Err();
  auto out = Counter(row.SeqOut);
  if (!out) return out.Err();
  return Done(conn.Exec(kInsertSession, {row.Id, Micros(row.CreatedAt), *in, *out, row.Metadata}));
}

Result<std::optional<SessionRow>> PgFindSession(PgConn& conn, const std::string& id) {
  auto found = conn.Exec(kFindSession, {id});
  if (!found) return found.Err();
  // A missing session is a successful, empty answer; an error means that the query failed.
  if (found->Rows() == 0) return std::optional<SessionRow>();
  SessionRow s;
  s.Id = found->Text(0, 0);
  s.CreatedAt = FromMicros(found->Int64(0, 1));
  s.SeqInMax = static_cast<uint64_t>(found->Int64(0, 2));
  s.SeqOut = static_cast<uint64_t>(found->Int64(0, 3));
  s.Metadata = found->Text(0, 4);
  return std::optional<SessionRow>(std::move(s));
}

Status PgRemovePendingDeliveries(PgConn& conn, const std::vector<std::string>& message_ids) {
  return Done(conn.Exec(kRemovePending, {ArrayOf(message_ids)}));
}

Status PgRenewClaims(PgConn& conn, const std::vector<std::string>& names) {
  return Done(conn.Exec(kRenewClaims, {ArrayOf(names)}));
}

// Frees what the names in `names` hold, except the messages in `keep`, which pass to `keep_name`.
// An empty `keep` frees everything they hold.
Status PgReleaseClaims(PgConn& conn, const std::vector<std::string>& names, const std::string& keep_name,
                       const std::vector<std::string>& keep) {
  return Done(conn.Exec(kReleaseClaims, {ArrayOf(names), keep_name, ArrayOf(keep)}));
}

Result<std::vector<PendingDelivery>> PgClaimPendingDeliveries(PgConn& conn, const std::string& name, size_t limit) {
  auto rows = conn.Exec(kClaimPending, {name, std::to_string(limit)});
  if (!rows) return rows.Err();
  std::vector<PendingDelivery> out;
  // Column 0 is the queue position, and the message starts at column 1.
  for (int r = 0; r < rows->Rows(); ++r) out.push_back({rows->Int64(r, 0), ReadMessage(*rows, r, 1)});
  return out;
}

// Returns how many messages went with the session. The count always yields one row, so 0 can mean
// a session without messages or no such session.
Result<int64_t> PgDeleteSession(PgConn& conn, const std::string& id) {
  auto deleted = conn.Exec(kDeleteSession, {id});
  if (!deleted) return deleted.Err();
  return deleted->Int64(0, 0);
}

// An empty optional means that the message was stored. A number means that it was not, and is the
// session's seq_in_max, which had already reached the message's number: with 7 stored, a second
// message 7 raises nothing, inserts nothing and returns 7. A missing session is an error.
Result<std::optional<uint64_t>> PgStoreVisitorMessage(PgConn& conn, const MessageRow& row,
                                                      const std::string& claimed_by, bool waiting) {
  auto seq = Counter(row.SeqNum);
  if (!seq) return seq.Err();
  // No name is sent as NULL, not as empty text: the pending row then counts as unclaimed, and the
  // statement sends the notification for it.
  const PgParam claim = claimed_by.empty() ? PgParam() : PgParam(claimed_by);
  auto stored = conn.Exec(kStoreVisitorMessage, {row.Id, row.SessionId, row.IsResponse ? "true" : "false",
                                                 row.Content, Micros(row.CreatedAt), *seq, row.Metadata, claim,
                                                 waiting ? "true" : "false"});
  if (!stored) return stored.Err();
  if (stored->Int64(0, 0) > 0) return std::optional<uint64_t>();
  // Enough only when the value seen explains the refusal. With 5 seen, message 7 and another relay
  // raising the row to 7 meanwhile, the view still says 5, which would wrongly suggest that 7 was
  // acceptable.
  if (!stored->IsNull(0, 1) && static_cast<uint64_t>(stored->Int64(0, 1)) >= row.SeqNum) {
    return std::optional<uint64_t>(static_cast<uint64_t>(stored->Int64(0, 1)));
  }
  // A statement of its own gets a newer view, which includes the raise that the first one waited
  // for.
  auto current = conn.Exec(kSeqInMax, {row.SessionId});
  if (!current) return current.Err();
  if (current->Rows() == 0) return Error("session " + row.SessionId + " was deleted");
  return std::optional<uint64_t>(static_cast<uint64_t>(current->Int64(0, 0)));
}

// The number comes from the database, not from `row.SeqNum`: the UPDATE raises seq_out, say from 4
// to 5, and the message is stored with 5, which is returned. The row lock makes replies to one
// session take their numbers in turn. An empty optional means that there is no such session, and
// nothing was stored.
Result<std::optional<uint64_t>> PgStoreReply(PgConn& conn, const MessageRow& row) {
  auto stored = conn.Exec(kStoreReply, {row.Id, row.SessionId, row.Content, Micros(row.CreatedAt), row.Metadata,
                                        row.Actions, row.Operator});
  if (!stored) return stored.Err();
  if (stored->Rows() == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(stored->Int64(0, 0)));
}

// Content above `inline_limit` bytes is left out and marked by ContentLoaded being false;
// PgLoadMessageContent fetches the text of such a message by its id.
Result<std::vector<HistoryRow>> PgLoadHistory(PgConn& conn, const std::string& session_id, size_t inline_limit) {
  auto rows = conn.Exec(kHistory, {session_id, std::to_string(inline_limit)});
  if (!rows) return rows.Err();
  std::vector<HistoryRow> out;
  out.reserve(static_cast<size_t>(rows->Rows()));
  for (int r = 0; r < rows->Rows(); ++r) {
    HistoryRow h;
    // Content that was held back reads as empty text here, so ContentLoaded must be looked at
    // before Content is used.
    h.Row = ReadMessage(*rows, r, 0);
    // A NULL content reads as empty and is loaded.
    h.ContentLoaded = !rows->IsNull(r, 3) || rows->Text(r, 7) == "t";
    h.Row.Actions = rows->Text(r, 8);
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::optional<std::string>> PgLoadMessageContent(PgConn& conn, const std::string& id) {
  auto found = conn.Exec(kMessageContent, {id});
  if (!found) return found.Err();
  // No row means that the message is gone, which differs from a message whose content is empty.
  if (found->Rows() == 0) return std::optional<std::string>();
  return std::optional<std::string>(found->Text(0, 0));
}

Result<std::optional<MessageRow>> PgFindMessage(PgConn& conn, const std::string& id) {
  auto found = conn.Exec(kFindMessage, {id});
  if (!found) return found.Err();
  if (found->Rows() == 0) return std::optional<MessageRow>();
  MessageRow row = ReadMessage(*found, 0, 0);
  row.Actions = found->Text(0, 7);
  return std::optional<MessageRow>(std::move(row));
}

// Does one step of a sweep. Each call is a statement of its own, and `limit` bounds the sessions
// examined, not the messages deleted with them.
Result<SweepStep> PgSweepExpiredSessions(PgConn& conn, std::chrono::system_clock::time_point cutoff,
                                         const std::string& after, size_t limit) {
  // Ids sort as uuids here; the zero uuid comes before them all.
  const std::string from = after.empty() ? "00000000-0000-0000-0000-000000000000" : after;
  auto swept = conn.Exec(kSweep, {from, std::to_string(limit), Micros(cutoff)});
  if (!swept) return swept.Err();
  SweepStep step;
  // A full batch may have more behind it, so its last id is given as the next `after`. With a
  // limit of 100, 40 sessions looked at mean the end was reached and LastId is not set; exactly
  // 100 cost one more step, which may find nothing.
  if (static_cast<size_t>(swept->Int64(0, 0)) == limit) step.LastId = swept->Text(0, 1);
  step.Sessions = swept->Int64(0, 2);
  step.Messages = swept->Int64(0, 3);
  return step;
}

// Gives 0 when nothing is pending, since the statement replaces the NULL that max() gives for an
// empty table.
Result<int64_t> PgLastPendingPosition(PgConn& conn) {
  auto last = conn.Exec(kLastPending, {});
  if (!last) return last.Err();
  return last->Int64(0, 0);
}

Result<int64_t> PgCountPendingDeliveries(PgConn& conn) {
  auto count = conn.Exec(kCountPending, {});
  if (!count) return count.Err();
  return count->Int64(0, 0);
}

// Loads without claiming, so rows that a relay holds are included. Passing the last position
// returned as the next `after`, with the same `through`, goes on where a full page stopped.
Result<std::vector<PendingDelivery>> PgLoadPendingDeliveries(PgConn& conn, int64_t after, int64_t through,
                                                             size_t limit) {
  auto rows = conn.Exec(kLoadPending, {std::to_string(after), std::to_string(through), std::to_string(limit)});
  if (!rows) return rows.Err();
  std::vector<PendingDelivery> out;
  for (int r = 0; r < rows->Rows(); ++r) out.push_back({rows->Int64(r, 0), ReadMessage(*rows, r, 1)});
  return out;
}

namespace {

// Reads the five columns of kConversationColumns, which both the list and the single lookup end
// with.
Result<std::vector<ConversationRow>> PgReadConversations(const PgResult& r) {
  std::vector<ConversationRow> out;
  out.reserve(static_cast<size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    ConversationRow c;
    c.SessionId = r.Text(i, 0);
    c.LastVisitorText = r.Text(i, 1);
    c.LastAt = FromMicros(r.Int64(i, 2));
    // Counts visitor messages newer than the latest reply: a visitor's message, a reply and two
    // more messages give 2. With no reply all of them count.
    c.Unread = r.Int64(i, 3);
    c.Holder = r.Text(i, 4);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<std::vector<ConversationRow>> PgListConversations(PgConn& conn, size_t limit) {
  auto rows = conn.Exec(kListConversations, {std::to_string(limit)});
  if (!rows) return rows.Err();
  return PgReadConversations(*rows);
}

// The result is empty for a session that exists but has no messages, as well as for an unknown
// one.
Result<std::optional<ConversationRow>> PgFindConversation(PgConn& conn, const std::string& session_id) {
  auto rows = conn.Exec(kFindConversation, {session_id});
  if (!rows) return rows.Err();
  Result<std::vector<ConversationRow>> found = PgReadConversations(*rows);
  if (!found) return found.Err();
  if (found->empty()) return std::optional<ConversationRow>();
  return std::optional<ConversationRow>(std::move(found->front()));
}

Result<std::vector<MessageRow>> PgLoadMessagesBefore(PgConn& conn, const std::string& session_id,
                                                     const std::string& before, size_t limit) {
  // The limit is $2 in both statements, so the id to page from comes last, as $3. An empty
  // `before` asks for the newest page.
  auto rows = before.empty() ? conn.Exec(kNewestMessages, {session_id, std::to_string(limit)})
                             : conn.Exec(kMessagesBefore, {session_id, std::to_string(limit), before});
  if (!rows) return rows.Err();
  std::vector<MessageRow> out;
  out.reserve(static_cast<size_t>(rows->Rows()));
  for (int i = 0; i < rows->Rows(); ++i) {
    MessageRow m = ReadMessage(*rows, i, 0);
    // Empty for a visitor's message or a reply with no recorded author.
    m.Operator = rows->Text(i, 7);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> PgLoadHolders(PgConn& conn) {
  auto rows = conn.Exec(kLoadHolders, {});
  if (!rows) return rows.Err();
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < rows->Rows(); ++i) out.emplace_back(rows->Text(i, 0), rows->Text(i, 1));
  return out;
}

// An empty `holder` clears the entry instead of storing an empty name. Either way the result says
// whether the session exists, not whether the holder changed.
Result<bool> PgSetHolder(PgConn& conn, const std::string& session_id, const std::string& holder) {
  if (holder.empty()) {
    auto cleared = conn.Exec(kClearHolder, {session_id});
    if (!cleared) return cleared.Err();
    return cleared->Int64(0, 0) > 0;
  }
  auto set = conn.Exec(kSetHolder, {session_id, holder});
  if (!set) return set.Err();
  return set->Affected() > 0;
}

}  // namespace quorvel
