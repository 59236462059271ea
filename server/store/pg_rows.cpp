#include "server/store/pg_rows.hpp"

#include <chrono>
#include <limits>

namespace quorvel {

namespace {

using std::chrono::system_clock;

// Times go over the wire as microseconds since 1970, so that neither side's
// text forms or time zones come into it.
constexpr const char* kFromMicros = "('epoch'::timestamptz + $%d::bigint * interval '1 microsecond')";
constexpr const char* kToMicros = "(extract(epoch from %s) * 1000000)::bigint";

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

std::string Micros(system_clock::time_point t) {
  return std::to_string(std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count());
}

system_clock::time_point FromMicros(int64_t micros) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::microseconds(micros)));
}

// Counters are bigint; the high half of uint64 has no place there.
Result<std::string> Counter(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Error(std::string(kHighBitRefused));
  return std::to_string(value);
}

const std::string kInsertSession =
    "INSERT INTO sessions (id, created_at, seq_in_max, seq_out, metadata) VALUES ($1::uuid, " + Fill(kFromMicros, 2) +
    ", $3, $4, $5)";
const std::string kFindSession = "SELECT id::text, " + Fill(kToMicros, "created_at") +
                                 ", seq_in_max, seq_out, metadata FROM sessions WHERE id = $1::uuid";
const std::string kRaiseSeqInMax = "UPDATE sessions SET seq_in_max = $2 WHERE id = $1::uuid AND seq_in_max < $2";
const std::string kNextSeqOut = "UPDATE sessions SET seq_out = seq_out + 1 WHERE id = $1::uuid RETURNING seq_out";
const std::string kInsertMessage =
    "INSERT INTO messages (id, session_id, is_response, content, created_at, seq_num, metadata) "
    "VALUES ($1::uuid, $2::uuid, $3, $4, " + Fill(kFromMicros, 5) + ", $6, $7)";
const std::string kMessageColumns = "m.id::text, m.session_id::text, m.is_response, m.content, " +
                                    Fill(kToMicros, "m.created_at") + ", m.seq_num, m.metadata";
const std::string kRecentMessagesQuery = "SELECT " + kMessageColumns +
                                    " FROM messages m WHERE m.session_id = $1::uuid ORDER BY m.created_at DESC LIMIT " +
                                         std::to_string(quorvel::kRecentMessages);
const std::string kAddPending = "INSERT INTO pending_deliveries (message_id) VALUES ($1::uuid)";
const std::string kRemovePending = "DELETE FROM pending_deliveries WHERE message_id = $1::uuid";
const std::string kClaimPending = "SELECT p.position, " + kMessageColumns +
                                  " FROM pending_deliveries p JOIN messages m ON m.id = p.message_id "
                                  "ORDER BY p.position LIMIT $1 FOR UPDATE OF p SKIP LOCKED";
const std::string kDeleteMessages = "DELETE FROM messages WHERE session_id = $1::uuid";
const std::string kDeleteSession = "DELETE FROM sessions WHERE id = $1::uuid";

MessageRow ReadMessage(const PgResult& r, int row, int first) {
  MessageRow m;
  m.Id = r.Text(row, first);
  m.SessionId = r.Text(row, first + 1);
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
  if (found->Rows() == 0) return std::optional<SessionRow>();
  SessionRow s;
  s.Id = found->Text(0, 0);
  s.CreatedAt = FromMicros(found->Int64(0, 1));
  s.SeqInMax = static_cast<uint64_t>(found->Int64(0, 2));
  s.SeqOut = static_cast<uint64_t>(found->Int64(0, 3));
  s.Metadata = found->Text(0, 4);
  return std::optional<SessionRow>(std::move(s));
}

Result<bool> PgRaiseSessionSeqInMax(PgConn& conn, const std::string& id, uint64_t seq) {
  auto value = Counter(seq);
  if (!value) return value.Err();
  auto changed = conn.Exec(kRaiseSeqInMax, {id, *value});
  if (!changed) return changed.Err();
  return changed->Affected() > 0;
}

Result<std::optional<uint64_t>> PgNextSessionSeqOut(PgConn& conn, const std::string& id) {
  auto next = conn.Exec(kNextSeqOut, {id});
  if (!next) return next.Err();
  if (next->Rows() == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(next->Int64(0, 0)));
}

Status PgInsertMessage(PgConn& conn, const MessageRow& row) {
  auto seq = Counter(row.SeqNum);
  if (!seq) return seq.Err();
  return Done(conn.Exec(kInsertMessage, {row.Id, row.SessionId, row.IsResponse ? "true" : "false", row.Content,
                                         Micros(row.CreatedAt), *seq, row.Metadata}));
}

Result<std::vector<MessageRow>> PgLoadRecentMessages(PgConn& conn, const std::string& session_id) {
  auto rows = conn.Exec(kRecentMessagesQuery, {session_id});
  if (!rows) return rows.Err();
  std::vector<MessageRow> out;
  out.reserve(static_cast<size_t>(rows->Rows()));
  for (int r = 0; r < rows->Rows(); ++r) out.push_back(ReadMessage(*rows, r, 0));
  return out;
}

Status PgAddPendingDelivery(PgConn& conn, const std::string& message_id) {
  return Done(conn.Exec(kAddPending, {message_id}));
}

Status PgRemovePendingDelivery(PgConn& conn, const std::string& message_id) {
  return Done(conn.Exec(kRemovePending, {message_id}));
}

Result<std::vector<PendingDelivery>> PgClaimPendingDeliveries(PgConn& conn, size_t limit) {
  auto rows = conn.Exec(kClaimPending, {std::to_string(limit)});
  if (!rows) return rows.Err();
  std::vector<PendingDelivery> out;
  for (int r = 0; r < rows->Rows(); ++r) out.push_back({rows->Int64(r, 0), ReadMessage(*rows, r, 1)});
  return out;
}

Result<int64_t> PgDeleteSession(PgConn& conn, const std::string& id) {
  auto messages = conn.Exec(kDeleteMessages, {id});
  if (!messages) return messages.Err();
  if (auto session = conn.Exec(kDeleteSession, {id}); !session) return session.Err();
  return messages->Affected();
}

}  // namespace quorvel
