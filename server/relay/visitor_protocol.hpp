#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/session.hpp"

namespace quorvel {

// The visitor protocol's command side: the handshake commands a visitor
// sends and the session line the relay answers with. Message frames are
// read by ReadVisitorFrame (frame_reader.hpp).

// How the visitor channel reads one visitor frame: a frame that starts with
// "/" is a command (any number of leading slashes), anything else a message.
struct VisitorCommand {
  enum Kind { kMessage, kCreate, kOpen, kDelete, kUnknown } kind = kMessage;
  // kCreate: the client key text; kOpen: the part after "open:" (session id,
  // ":", client key); kDelete: the session id; kUnknown: the frame without
  // its leading slashes.
  std::string argument;
};

VisitorCommand ReadVisitorCommand(std::string_view text);

// The handshake's answer: "/session:<id>:<server key>:<salt>:<SeqOut>:<SeqInMax>",
// key and salt in standard base64.
std::string SessionLine(const Session& session, std::span<const uint8_t> server_key, std::span<const uint8_t> salt);

// The answer to "/delete:<id>" once the conversation is gone: "/deleted:<id>".
std::string DeletedLine(const Uuid& session);

}  // namespace quorvel
