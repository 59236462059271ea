#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// How the public channel reads one visitor frame: a frame that starts with
// "/" is a command (any number of leading slashes), anything else a message.
struct VisitorCommand {
  enum Kind { kMessage, kCreate, kOpen, kUnknown } kind = kMessage;
  // kCreate: the client key text; kOpen: the part after "open:" (session id,
  // ":", client key); kUnknown: the frame without its leading slashes.
  std::string argument;
};

VisitorCommand ReadVisitorCommand(std::string_view text);

}  // namespace quorvel
