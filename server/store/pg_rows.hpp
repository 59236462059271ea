#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "server/store/db_rows.hpp"
#include "server/store/pg_conn.hpp"

namespace quorvel {

// The row operations of the channels on PostgreSQL, with the rows and rules
// of their SQLite forms (server/store/db_rows.hpp): ids as the 36-character
// text of the UUID, counters at or above 2^63 refused with kHighBitRefused,
// times kept to the microsecond. Counters move in one statement each, so
// that two relays serving one session at once never both take a number.
Status PgInsertSession(PgConn& conn, const SessionRow& row);
Result<std::optional<SessionRow>> PgFindSession(PgConn& conn, const std::string& id);
// Raises seq_in_max to `seq` only if it is below it; false (nothing
// written) when it is not.
Result<bool> PgRaiseSessionSeqInMax(PgConn& conn, const std::string& id, uint64_t seq);
// seq_out raised by one and read back in the same statement; std::nullopt
// when there is no such session.
Result<std::optional<uint64_t>> PgNextSessionSeqOut(PgConn& conn, const std::string& id);
Status PgInsertMessage(PgConn& conn, const MessageRow& row);
// The kRecentMessages newest messages of a session, newest first.
Result<std::vector<MessageRow>> PgLoadRecentMessages(PgConn& conn, const std::string& session_id);

Status PgAddPendingDelivery(PgConn& conn, const std::string& message_id);
Status PgRemovePendingDelivery(PgConn& conn, const std::string& message_id);
// The channel on which relays are told that a message waits for a backend.
inline constexpr const char* kPendingChannel = "quorvel_pending";
// How long a relay's claim on a waiting message holds unless renewed: a relay
// that dies leaves its claims to the others after this.
inline constexpr int kClaimLeaseSeconds = 10;

// Claims up to `limit` of the oldest waiting messages that nobody has
// claimed or whose claim ran out, for relay `relay`: relays claiming at once
// each get different ones (rows another transaction holds are skipped).
Result<std::vector<PendingDelivery>> PgClaimPendingDeliveries(PgConn& conn, const std::string& relay, size_t limit);
// The relay's claims hold for another lease.
Status PgRenewClaims(PgConn& conn, const std::string& relay);
// The relay's claims go back to the others, who are told.
Status PgReleaseClaims(PgConn& conn, const std::string& relay);

// The channels' operations, each one statement and so one transaction of
// its own and one round trip.
//
// A visitor message with its session's raised seq_in_max and its pending
// delivery; when seq_in_max is already at or above the message's number
// nothing is written and the stored seq_in_max comes back.
// `claimed_by`, when not empty, is the relay that hands it to a backend of its
// own; otherwise it is left to any relay with a backend, which are told.
Result<std::optional<uint64_t>> PgStoreVisitorMessage(PgConn& conn, const MessageRow& row,
                                                      const std::string& claimed_by);
// A reply numbered with the session's next seq_out; std::nullopt when there
// is no such session.
Result<std::optional<uint64_t>> PgStoreReply(PgConn& conn, const MessageRow& row);
// As LoadRecentMessages in db_rows.hpp: contents above `inline_limit` bytes
// are left out for PgLoadMessageContent.
Result<std::vector<HistoryRow>> PgLoadHistory(PgConn& conn, const std::string& session_id, size_t inline_limit);
Result<std::optional<std::string>> PgLoadMessageContent(PgConn& conn, const std::string& id);
// One message with its content; std::nullopt when there is none.
Result<std::optional<MessageRow>> PgFindMessage(PgConn& conn, const std::string& id);
// As SweepExpiredSessions in db_rows.hpp, in one statement.
Result<SweepStep> PgSweepExpiredSessions(PgConn& conn, std::chrono::system_clock::time_point cutoff,
                                         const std::string& after, size_t limit);
Result<int64_t> PgLastPendingPosition(PgConn& conn);
Result<int64_t> PgCountPendingDeliveries(PgConn& conn);
Result<std::vector<PendingDelivery>> PgLoadPendingDeliveries(PgConn& conn, int64_t after, int64_t through,
                                                             size_t limit);

// Deletes a session's messages (and their pending deliveries) and its row;
// the number of messages deleted, in one statement.
Result<int64_t> PgDeleteSession(PgConn& conn, const std::string& id);

}  // namespace quorvel
