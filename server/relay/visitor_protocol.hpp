#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/session.hpp"

namespace quorvel {

// The visitor protocol's command side: the handshake commands a visitor
// sends and the session line the relay answers with. Message frames are
// read by ReadVisitorFrame (frame_reader.hpp).

// How the visitor channel reads one visitor frame: a frame that starts with
// "/" is a command (any number of leading slashes), anything else a message.
struct VisitorCommand {
  enum Kind { kMessage, kCreate, kOpen, kDelete, kFeatures, kTyping, kUnknown } kind = kMessage;
  // kCreate: the client key text; kOpen: the part after "open:" (session id,
  // ":", client key); kDelete: the session id; kFeatures: the comma list of
  // what the client takes beyond messages; kTyping: "on" or "off" (the
  // visitor is typing, for the operators' consoles); kUnknown: the frame
  // without its leading slashes.
  std::string argument;
};

VisitorCommand ReadVisitorCommand(std::string_view text);

// The handshake's answer: "/session:<id>:<server key>:<salt>:<SeqOut>:<SeqInMax>",
// key and salt in standard base64.
std::string SessionLine(const Session& session, std::span<const uint8_t> server_key, std::span<const uint8_t> salt);

// The answer to "/delete:<id>" once the conversation is gone: "/deleted:<id>".
std::string DeletedLine(const Uuid& session);

// What a client may take beyond messages, as it says with
// "/features:<name>,<name>..." before its handshake. "stream": pieces of
// streamed replies and the backend's typing; "away": the line that says
// nobody is there to answer. Unknown names are ignored.
struct VisitorFeatures {
  bool Stream = false;
  bool Away = false;
};
VisitorFeatures ReadFeatures(std::string_view list);

// Nobody is there to answer the message just stored: "/away:<text>".
std::string AwayLine(std::string_view text);

// The backend's typing: "/typing:on" or "/typing:off".
std::string TypingLine(bool typing);

// A piece of a streamed reply, sealed (SealedKind::kStreamDelta) under the
// connection's key with the connection's count of pieces `seq`:
// {"content","delta":"append"|"replace","salt","seq_num","session_id","stream"}.
Result<std::string> StreamPieceFrame(const Session& session, std::string_view text, bool whole, uint64_t seq,
                                     std::string_view tag);

// A sealed reply's frame: the message's own JSON, with its quick replies
// sealed apart (SealedKind::kReplyActions, under the reply's number) in
// "actions" and "actions_salt" ahead of it, and the tag of the stream it
// ends in "stream" at its end. Without either it is the message's JSON.
Result<std::string> ReplyFrame(const Message& sealed, std::string_view stream_tag);

}  // namespace quorvel
