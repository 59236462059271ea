#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"

namespace quorvel {

// The frames of the backend channel, in both directions.

// A backend's reply as read from the backend channel.
struct BackendReply {
  std::string Content;
  std::string Metadata;
  Uuid SessionId;
};

// Reads a reply frame: "content" (not empty) and "session_id" (a UUID in
// any of the accepted forms), "metadata" optional.
Result<BackendReply> ParseBackendReply(std::string_view text);

// The frame a backend receives for a visitor message: "content", "metadata"
// and "session_id", in that order.
Result<std::string> EncodeOutgoing(const Message& message);

}  // namespace quorvel
