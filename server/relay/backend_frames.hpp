#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "server/relay/frame_reader.hpp"

namespace quorvel {

// The frames of the backend channel, in both directions.
//
// A backend sends replies, and since streaming came also the pieces of a
// reply being written, the end of such a stream, and typing; a frame is
// read as one of those by the members it has, so that a backend sending
// only plain replies sees no difference:
// - "stream_id": a piece ("final" absent or false) or the end ("final" true);
// - else "typing" with no content: typing shown or hidden;
// - else a reply.

// The bounds on a reply's quick replies.
inline constexpr size_t kMaxQuickReplies = 8;
inline constexpr size_t kMaxQuickReplyLabel = 60;   // characters
inline constexpr size_t kMaxQuickReplyValue = 500;  // characters
inline constexpr size_t kMaxStreamIdLength = 64;

// A backend's frame as read from the backend channel.
struct BackendReply {
  enum class Kind : uint8_t { kReply, kDelta, kFinal, kTyping };
  Kind kind = Kind::kReply;
  std::string Content;
  std::string Metadata;
  Uuid SessionId;
  std::string StreamId;             // kDelta, kFinal
  std::vector<QuickReply> Actions;  // kReply, kFinal
  bool Typing = false;              // kTyping
};

// Reads a backend frame: "content" (not empty, but for a piece of a
// stream), "session_id" (a UUID in any of the accepted forms), "metadata"
// optional, and the members above. `addressed` is set to the session the
// frame names, if it names one, also when the frame is refused.
Result<BackendReply> ParseBackendReply(std::string_view text, std::optional<Uuid>* addressed = nullptr);

// The JSON text of quick replies as stored and sent ("[{"label":..,
// "value":..},..]"); empty for none.
std::string QuickRepliesJson(const std::vector<QuickReply>& replies);

// The frame a backend receives for a visitor message: "content", "metadata"
// and "session_id", in that order.
Result<std::string> EncodeOutgoing(const Message& message);

}  // namespace quorvel
