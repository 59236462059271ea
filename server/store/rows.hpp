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
