#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/message.hpp"
#include "server/store/db_conn.hpp"

namespace quorvel {

// How many messages a resumed session is shown again.
inline constexpr int kRecentMessages = 30;

// One row of `sessions`. Ids are the 36-character lower-case text of the
// UUID; they are bound as given.
struct SessionRow {
  std::string Id;
  std::chrono::system_clock::time_point CreatedAt;
  uint64_t SeqInMax = 0;
  uint64_t SeqOut = 0;
  std::string Metadata;
};

// One row of `messages`; Content is always the plain text.
struct MessageRow {
  std::string Id;
  std::string SessionId;
  bool IsResponse = false;
  std::string Content;
  std::chrono::system_clock::time_point CreatedAt;
  uint64_t SeqNum = 0;
  std::string Metadata;
};

// A message as it is stored: its plain content, without the encryption flag
// and the salt.
MessageRow RowOf(const Message& message);
// A stored message as the channels use it: plain, no salt, no session
// attached. Fails only on an id that is not a UUID.
Result<Message> MessageOf(MessageRow row);

// The row operations of the channels. Each is one statement on `conn`; put
// the ones that belong together in one transaction with InTransaction.
// Counters at or above 2^63 are refused with kHighBitRefused.
Status InsertSession(DbConn& conn, const SessionRow& row);
// The session with that id; std::nullopt when there is none (which is also
// reported as "record not found").
Result<std::optional<SessionRow>> FindSession(DbConn& conn, const std::string& id);
Status SetSessionSeqInMax(DbConn& conn, const std::string& id, uint64_t seq_in_max);
Status SetSessionSeqOut(DbConn& conn, const std::string& id, uint64_t seq_out);
// Raises seq_in_max to `seq` only if it is below it; false (nothing
// written) when it is not: the message was stored before, maybe through
// another connection.
Result<bool> RaiseSessionSeqInMax(DbConn& conn, const std::string& id, uint64_t seq);
// The stored seq_in_max of a session; std::nullopt when there is no such
// session.
Result<std::optional<uint64_t>> SessionSeqInMax(DbConn& conn, const std::string& id);
// Takes the session's next outgoing number: seq_out raised by one in the
// row, read back in the same statement; std::nullopt when there is no such
// session.
Result<std::optional<uint64_t>> NextSessionSeqOut(DbConn& conn, const std::string& id);
Status InsertMessage(DbConn& conn, const MessageRow& row);
// One message of a session's history. Contents up to the inline limit come
// with it; a larger one is left out (ContentLoaded false) for
// LoadMessageContent, so that a replay holds one large message at a time.
// A row that cannot be read carries its problem instead of failing the rest.
struct HistoryRow {
  MessageRow Row;
  bool ContentLoaded = false;
  Status Problem;
};
// The kRecentMessages newest messages of a session, newest `created_at` first.
Result<std::vector<HistoryRow>> LoadRecentMessages(DbConn& conn, const std::string& session_id,
                                                   size_t inline_limit);
// A stored visitor message not yet written to a backend.
struct PendingDelivery {
  int64_t Position = 0;  // its place in the order they were stored
  MessageRow Row;
};
Status AddPendingDelivery(DbConn& conn, const std::string& message_id);
Status RemovePendingDelivery(DbConn& conn, const std::string& message_id);
// The position of the newest pending delivery, 0 when there is none.
Result<int64_t> LastPendingPosition(DbConn& conn);
Result<int64_t> CountPendingDeliveries(DbConn& conn);
// Up to `limit` pending deliveries after `after` and up to `through`, oldest
// first.
Result<std::vector<PendingDelivery>> LoadPendingDeliveries(DbConn& conn, int64_t after, int64_t through,
                                                           size_t limit);

// Deletes a session's messages (and their pending deliveries) and its row;
// the number of messages deleted. Call inside a transaction.
Result<int64_t> DeleteSession(DbConn& conn, const std::string& id);

// One pass of the retention sweep over up to `limit` sessions with ids
// after `after`: those whose newest message (or, without any, their own
// creation) is before `cutoff` are deleted with their messages.
struct SweepStep {
  std::string LastId;  // where the next step goes on; empty when the pass is done
  int64_t Sessions = 0;
  int64_t Messages = 0;
};
Result<SweepStep> SweepExpiredSessions(DbConn& conn, std::chrono::system_clock::time_point cutoff,
                                       const std::string& after, size_t limit);

// One message with its content; std::nullopt when there is none.
Result<std::optional<MessageRow>> FindMessage(DbConn& conn, const std::string& id);
// The content of one message; std::nullopt when it is gone.
Result<std::optional<std::string>> LoadMessageContent(DbConn& conn, const std::string& id);

}  // namespace quorvel
