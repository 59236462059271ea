#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"

namespace quorvel {

// The rows both stores keep, as the store operations take and return them.
// Ids are the 36-character lower-case text of the UUID; counters are
// unsigned but kept as signed 64-bit integers, so those at or above 2^63
// are refused with kHighBitRefused.

// How many messages a resumed session is shown again.
inline constexpr int kRecentMessages = 30;

// The text of a refused unsigned counter at or above 2^63.
inline constexpr std::string_view kHighBitRefused = "uint64 values with high bit set are not supported";

// One row of `sessions`.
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
  // A reply's quick replies (JSON text), kept in `reply_actions`; empty
  // when it has none.
  std::string Actions = {};
  // The operator who wrote a reply in the console, kept in `reply_authors`;
  // empty for a backend's reply and a visitor's message.
  std::string Operator = {};
};

// A message as it is stored: its plain content, without the encryption flag
// and the salt.
MessageRow RowOf(const Message& message);
// A stored message as the channels use it: plain, no salt, no session
// attached. Fails only on an id that is not a UUID.
Result<Message> MessageOf(MessageRow row);

// One message of a session's history. Contents up to the inline limit come
// with it; a larger one is left out (ContentLoaded false) for
// LoadMessageContent, so that a replay holds one large message at a time.
// A row that cannot be read carries its problem instead of failing the rest.
struct HistoryRow {
  MessageRow Row;
  bool ContentLoaded = false;
  Status Problem;
};

// One conversation as the operators' console lists it.
struct ConversationRow {
  std::string SessionId;
  // The visitor's last message, its first kConversationTextChars
  // characters; empty when the visitor wrote nothing yet.
  std::string LastVisitorText;
  // The newest message's time.
  std::chrono::system_clock::time_point LastAt;
  // Visitor messages after the newest reply.
  int64_t Unread = 0;
  // The operator who holds the conversation (kept in `session_holders`);
  // empty while the backends answer it.
  std::string Holder;
};
inline constexpr int kConversationTextChars = 200;

// Who hands a stored visitor message to a backend.
enum class Handing : uint8_t {
  kHere,      // this relay, to a backend of its own
  kAnyRelay,  // whichever relay of a shared store has a backend
  kNobody,    // none: an operator holds its conversation
};

// A stored visitor message not yet written to a backend.
struct PendingDelivery {
  int64_t Position = 0;  // its place in the order they were stored
  MessageRow Row;
};

// One step of the retention sweep.
struct SweepStep {
  std::string LastId;  // where the next step goes on; empty when the pass is done
  int64_t Sessions = 0;
  int64_t Messages = 0;
};

}  // namespace quorvel
