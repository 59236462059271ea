#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "server/net/unfinished_bytes.hpp"
#include "server/net/utf8_validator.hpp"
#include "server/net/ws_protocol.hpp"

namespace quorvel {

// What a client's frames came to, one at a time.
struct WSFrameEvent {
  enum class Kind : uint8_t { kNone, kMessage, kPing, kPong, kClose, kFailed, kOverBudget };

  Kind kind = Kind::kNone;
  // kMessage: the whole message, its fragments joined; kPing and kPong: the
  // payload; kClose: the reason.
  std::string payload;
  bool binary = false;  // kMessage: sent as binary rather than text
  // kClose: the peer's code, 1005 when it sent none; kFailed: the code this
  // side closes with (1002 protocol error, 1007 not UTF-8, 1009 too big,
  // 1013 no room for it now); kOverBudget (the frame budget refused a
  // frame): 1008, though the owner of the budget says why.
  int close_code = 0;
  // kFailed and kOverBudget: why, in the words the connection logs.
  std::string_view error;
};

// Reads the frames a client sends on an upgraded connection (RFC 6455,
// section 5) as its bytes arrive, in pieces of any size. It holds no buffer
// while no frame is under way: a message's bytes are gathered only while it
// arrives, and handed over whole. Extensions are never agreed, so every
// reserved bit is a violation; client frames must be masked.
//
// What a frame costs is settled as soon as its header is in, before any of
// its payload is read: its place in the peer's frame budget, its size
// against the message bound, and its bytes against the room shared with
// other connections. Text is checked as UTF-8 as it arrives, across
// fragments and reads, and refused at its first impossible byte.
//
// A violation fails the parser for good: it reports the close code that the
// RFC gives for it, and takes no more bytes.
class WSFrameParser {
 public:
  // Asked once for every frame, control frames and fragments included; false
  // refuses the frame.
  using FrameBudget = std::function<bool()>;

  // `max_message`: the most bytes a data message may have, its fragments
  // together; a frame that would take it further fails with 1009 as soon as
  // its header announces so, before any of its bytes is read.
  explicit WSFrameParser(uint64_t max_message) : max_message_(max_message) {}
  // Gives back to the shared room what the message under way took of it.
  ~WSFrameParser() { Release(); }
  WSFrameParser(const WSFrameParser&) = delete;
  WSFrameParser& operator=(const WSFrameParser&) = delete;

  // Each frame is charged to `budget` as its header completes; the first it
  // refuses stops the parser for good with kOverBudget.
  void SetFrameBudget(FrameBudget budget) { budget_ = std::move(budget); }
  // Each data frame takes its announced length of `room` as its header
  // completes, until its message is whole; a frame that finds too little
  // fails with 1013. `room` must outlive the parser.
  void ShareRoom(UnfinishedBytes* room) { room_ = room; }
  // Stops for good, letting go of the message under way.
  void Stop();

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
  // Gives back what this parser took of the shared room.
  void Release();

  uint64_t max_message_;
  FrameBudget budget_;
  UnfinishedBytes* room_ = nullptr;
  uint64_t held_ = 0;       // taken of room_ for the message under way
  uint64_t remaining_ = 0;  // payload bytes of the frame still to come
  std::string message_;     // the data message so far
  std::string control_;     // the control frame's payload so far
  Utf8Validator utf8_;      // the text message under way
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

}  // namespace quorvel
