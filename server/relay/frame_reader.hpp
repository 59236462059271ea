#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// A reply frame from a backend; SessionId is still text.
struct BackendFrame {
  std::string Content;
  std::string SessionId;
  std::string Metadata;
};

// Both channels read their frames alike: a JSON object whose keys are matched
// without regard to letter case, the later of two equal keys counting;
// unknown keys ignored; an absent key or a null leaves the zero value; a value
// of another JSON type is an error. A bare null reads as an object without
// keys. The error texts are the JSON reader's own, without context.
Result<VisitorFrame> ReadVisitorFrame(std::string_view text);
Result<BackendFrame> ReadBackendFrame(std::string_view text);

}  // namespace quorvel
