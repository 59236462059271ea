#pragma once

#include <cstdint>

namespace quorvel {

// The numbers of RFC 6455 that this server reads and writes, stated once.

// A frame's opcode (section 5.2).
enum class WSOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Control frames are the opcodes from 0x8 on.
constexpr bool IsControl(WSOpcode opcode) { return static_cast<uint8_t>(opcode) >= 0x8; }

// Close codes (section 7.4.1), and the ones this server sends for its own
// reasons.
namespace WSClose {
constexpr uint16_t kNormal = 1000;
constexpr uint16_t kGoingAway = 1001;
constexpr uint16_t kProtocolError = 1002;
// Never sent: what a close frame without a status is reported as.
constexpr uint16_t kNoStatus = 1005;
constexpr uint16_t kInvalidPayload = 1007;
constexpr uint16_t kPolicy = 1008;
constexpr uint16_t kTooBig = 1009;
constexpr uint16_t kInternalError = 1011;
constexpr uint16_t kTryAgainLater = 1013;
}  // namespace WSClose

}  // namespace quorvel
