#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvel {

// A message frame from a visitor.
struct VisitorFrame {
  std::string Content;
  uint64_t SeqNum = 0;
  bool IsEncrypted = false;
  std::string Salt;
  std::string Metadata;
};

// One quick reply offered under a reply: the button's text and what it
// sends.
struct QuickReply {
  std::string Label;
  std::string Value;
};

// A frame from a backend; SessionId is still text. The members a reply
// frame may add are absent (none) when the frame does not have them.
struct BackendFrame {
  std::string Content;
  std::string SessionId;
  std::string Metadata;
  std::optional<std::string> StreamId;
  std::optional<bool> Final;
  std::optional<bool> Typing;
  std::optional<std::vector<QuickReply>> Actions;
};

// Both channels read their frames alike: a JSON object whose keys are matched
// without regard to letter case, the later of two equal keys counting;
// unknown keys ignored; an absent key or a null leaves the zero value; a value
// of another JSON type is an error. A bare null reads as an object without
// keys. The error texts are the JSON reader's own, without context.
Result<VisitorFrame> ReadVisitorFrame(std::string_view text);
Result<BackendFrame> ReadBackendFrame(std::string_view text);
// The "session_id" text of a backend frame that ReadBackendFrame refused
// for another member, if it has one: whom a refusal concerns.
std::optional<std::string> ReadBackendSessionId(std::string_view text);

}  // namespace quorvel
