#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "server/store/pg_conn.hpp"
#include "server/store/rows.hpp"

namespace quorvel {

// The store's operations on PostgreSQL (PgStore), one function each and
// each with its SQL here alone, with the rows and rules of server/store/
// rows.hpp: ids as the 36-character text of the UUID, counters at or above
// 2^63 refused with kHighBitRefused, times kept to the microsecond. Each is
// one statement, and so one transaction of its own and one round trip;
// counters move inside it, so that two relays serving one session at once
// never both take a number.

Status PgInsertSession(PgConn& conn, const SessionRow& row);
Result<std::optional<SessionRow>> PgFindSession(PgConn& conn, const std::string& id);

// The channel on which relays are told that a message waits for a backend.
inline constexpr const char* kPendingChannel = "quorvel_pending";
// How long a relay's claim on a waiting message holds unless renewed: a relay
// that dies leaves its claims to the others after this.
inline constexpr int kClaimLeaseSeconds = 10;

// A visitor message with its session's raised seq_in_max and its pending
// delivery; when seq_in_max is already at or above the message's number
// nothing is written and the stored seq_in_max comes back.
// `claimed_by`, when not empty, is the name of the claim under which a relay
// hands it to a backend of its own; otherwise it is left to any relay with
// a backend, which are told.
// Without `waiting` it gets no pending delivery at all (an operator answers
// it).
Result<std::optional<uint64_t>> PgStoreVisitorMessage(PgConn& conn, const MessageRow& row,
                                                      const std::string& claimed_by, bool waiting = true);
// A reply numbered with the session's next seq_out; std::nullopt when there
// is no such session.
Result<std::optional<uint64_t>> PgStoreReply(PgConn& conn, const MessageRow& row);

// The kRecentMessages newest messages of a session, newest first; contents
// above `inline_limit` bytes are left out for PgLoadMessageContent.
Result<std::vector<HistoryRow>> PgLoadHistory(PgConn& conn, const std::string& session_id, size_t inline_limit);
Result<std::optional<std::string>> PgLoadMessageContent(PgConn& conn, const std::string& id);
// One message with its content; std::nullopt when there is none.
Result<std::optional<MessageRow>> PgFindMessage(PgConn& conn, const std::string& id);

// Deletes a session's messages (and their pending deliveries) and its row;
// the number of messages deleted.
Result<int64_t> PgDeleteSession(PgConn& conn, const std::string& id);
// One pass of the retention sweep over up to `limit` sessions with ids
// after `after`: those whose newest message (or, without any, their own
// creation) is before `cutoff` are deleted with their messages.
Result<SweepStep> PgSweepExpiredSessions(PgConn& conn, std::chrono::system_clock::time_point cutoff,
                                         const std::string& after, size_t limit);

// The messages were written to a backend: their pending deliveries go.
Status PgRemovePendingDeliveries(PgConn& conn, const std::vector<std::string>& message_ids);
Result<int64_t> PgLastPendingPosition(PgConn& conn);
Result<int64_t> PgCountPendingDeliveries(PgConn& conn);
// Up to `limit` pending deliveries after `after` and up to `through`, oldest
// first.
Result<std::vector<PendingDelivery>> PgLoadPendingDeliveries(PgConn& conn, int64_t after, int64_t through,
                                                             size_t limit);

// Claims up to `limit` of the oldest waiting messages that nobody has
// claimed or whose claim ran out, under the claim name `name`: relays
// claiming at once each get different ones (rows another transaction holds
// are skipped).
Result<std::vector<PendingDelivery>> PgClaimPendingDeliveries(PgConn& conn, const std::string& name, size_t limit);
// The claims under `names` hold for another lease.
Status PgRenewClaims(PgConn& conn, const std::vector<std::string>& names);
// The claims under `names` go back to the others, who are told; those of
// the messages in `keep` stay claimed, under `keep_name`.
Status PgReleaseClaims(PgConn& conn, const std::vector<std::string>& names, const std::string& keep_name,
                       const std::vector<std::string>& keep);

// The operators' console: see Store.
Result<std::vector<ConversationRow>> PgListConversations(PgConn& conn, size_t limit);
Result<std::optional<ConversationRow>> PgFindConversation(PgConn& conn, const std::string& session_id);
Result<std::vector<MessageRow>> PgLoadMessagesBefore(PgConn& conn, const std::string& session_id,
                                                     const std::string& before, size_t limit);
Result<std::vector<std::pair<std::string, std::string>>> PgLoadHolders(PgConn& conn);
Result<bool> PgSetHolder(PgConn& conn, const std::string& session_id, const std::string& holder);

}  // namespace quorvel
