#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/net/ws_protocol.hpp"

namespace quorvel {

// What a client's frames came to, one at a time.
struct WSFrameEvent {
  enum class Kind : uint8_t { kNone, kMessage, kPing, kPong, kClose, kFailed };

  Kind kind = Kind::kNone;
  // kMessage: the whole message, its fragments joined; kPing and kPong: the
  // payload; kClose: the reason.
  std::string payload;
  bool binary = false;  // kMessage: sent as binary rather than text
  // kClose: the peer's code, 1005 when it sent none; kFailed: the code this
  // side closes with (1002 protocol error, 1007 not UTF-8, 1009 too big).
  int close_code = 0;
  // kFailed: why, in the words the connection logs.
  std::string_view error;
};

// Reads the frames a client sends on an upgraded connection (RFC 6455,
// section 5) as its bytes arrive, in pieces of any size. It holds no buffer
// while no frame is under way: a message's bytes are gathered only while it
// arrives, and handed over whole. Extensions are never agreed, so every
// reserved bit is a violation; client frames must be masked.
//
// A violation fails the parser for good: it reports the close code that the
// RFC gives for it, and takes no more bytes.
class WSFrameParser {
 public:
  // `max_message`: the most bytes a data message may have, its fragments
  // together; a frame that would take it further fails with 1009 as soon as
  // its header announces so, before any of its bytes is read.
  explicit WSFrameParser(uint64_t max_message) : max_message_(max_message) {}

  // Takes bytes until one event is complete or they run out, and returns how
  // many it took; `event` is set when one completed (kNone otherwise).
  size_t Feed(std::span<const uint8_t> bytes, WSFrameEvent& event);

  // Neither a frame nor a fragmented message is under way.
  bool Idle() const { return state_ == State::kHeader && header_size_ == 0 && message_opcode_ == WSOpcode::kContinuation; }
  bool Failed() const { return state_ == State::kFailed; }

 private:
  enum class State : uint8_t { kHeader, kPayload, kFailed };

  // Checks a complete header and starts its payload; false once failed.
  bool StartFrame(WSFrameEvent& event);
  // The frame's payload is all in: an event, or nothing for a fragment.
  void EndFrame(WSFrameEvent& event);
  // Fails for good; false, for the checks that return it.
  bool Fail(WSFrameEvent& event, int code, std::string_view why);
  // Header bytes needed, given what is in already.
  size_t HeaderNeeded() const;

  uint64_t max_message_;
  uint64_t remaining_ = 0;  // payload bytes of the frame still to come
  std::string message_;     // the data message so far
  std::string control_;     // the control frame's payload so far
  std::array<uint8_t, 14> header_{};
  std::array<uint8_t, 4> mask_{};
  uint8_t header_size_ = 0;
  uint8_t mask_at_ = 0;         // where in the mask the next payload byte is
  WSOpcode opcode_ = WSOpcode::kContinuation;  // the frame's
  // kText or kBinary while a message is under way, else kContinuation.
  WSOpcode message_opcode_ = WSOpcode::kContinuation;
  bool fin_ = false;
  State state_ = State::kHeader;
};

// Whether text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

}  // namespace quorvel
