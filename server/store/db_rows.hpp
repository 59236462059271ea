#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "server/store/db_conn.hpp"
#include "server/store/rows.hpp"

namespace quorvel {

// The store's operations on SQLite (SqliteStore), one function each and
// each with its SQL here alone. They run on the database thread
// (Database::Run); those that write more than one row are one transaction
// of their own (a savepoint inside a group commit), so that they are all or
// nothing.

Status InsertSession(DbConn& conn, const SessionRow& row);
// The session with that id; std::nullopt when there is none (which is also
// reported as "record not found").
Result<std::optional<SessionRow>> FindSession(DbConn& conn, const std::string& id);

// A visitor message with its session's raised seq_in_max and its pending
// delivery. When seq_in_max is already at or above the message's number
// (stored before, maybe through another connection) nothing is written and
// the stored seq_in_max comes back. Without `waiting` it gets no pending
// delivery (an operator answers it).
Result<std::optional<uint64_t>> StoreVisitorMessage(DbConn& conn, const MessageRow& row, bool waiting = true);
// A reply numbered with its session's next seq_out (`row.SeqNum` is
// ignored); the number, or std::nullopt when there is no such session.
Result<std::optional<uint64_t>> StoreReply(DbConn& conn, const MessageRow& row);

// The kRecentMessages newest messages of a session, newest `created_at`
// first; contents above `inline_limit` bytes are left for
// LoadMessageContent.
Result<std::vector<HistoryRow>> LoadRecentMessages(DbConn& conn, const std::string& session_id,
                                                   size_t inline_limit);
// The content of one message; std::nullopt when it is gone.
Result<std::optional<std::string>> LoadMessageContent(DbConn& conn, const std::string& id);
// One message with its content; std::nullopt when there is none.
Result<std::optional<MessageRow>> FindMessage(DbConn& conn, const std::string& id);

// Deletes a session with its messages (and their pending deliveries); the
// number of messages deleted.
Result<int64_t> DeleteSession(DbConn& conn, const std::string& id);
// One pass of the retention sweep over up to `limit` sessions with ids
// after `after`: those whose newest message (or, without any, their own
// creation) is before `cutoff` are deleted with their messages.
Result<SweepStep> SweepExpiredSessions(DbConn& conn, std::chrono::system_clock::time_point cutoff,
                                       const std::string& after, size_t limit);

// The message was written to a backend: its pending delivery goes.
// The operators' console: see Store.
Result<std::vector<ConversationRow>> ListConversations(DbConn& conn, size_t limit);
Result<std::optional<ConversationRow>> FindConversation(DbConn& conn, const std::string& session_id);
Result<std::vector<MessageRow>> LoadMessagesBefore(DbConn& conn, const std::string& session_id,
                                                   const std::string& before, size_t limit);
Result<std::vector<std::pair<std::string, std::string>>> LoadHolders(DbConn& conn);
Result<bool> SetHolder(DbConn& conn, const std::string& session_id, const std::string& holder,
                       std::chrono::system_clock::time_point now);

Status RemovePendingDelivery(DbConn& conn, const std::string& message_id);
// The position of the newest pending delivery, 0 when there is none.
Result<int64_t> LastPendingPosition(DbConn& conn);
Result<int64_t> CountPendingDeliveries(DbConn& conn);
// Up to `limit` pending deliveries after `after` and up to `through`, oldest
// first.
Result<std::vector<PendingDelivery>> LoadPendingDeliveries(DbConn& conn, int64_t after, int64_t through,
                                                           size_t limit);

}  // namespace quorvel
