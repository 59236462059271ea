/*
 * Turns a client's byte stream into events, one for each call of Feed at most. Feed gathers a
 * header into header_, StartFrame checks and charges it, the payload is unmasked into message_ or
 * control_, and EndFrame makes an event of it or, for a fragment with more to follow, nothing. The
 * two strings and the two opcodes are kept apart so that a ping can arrive between the fragments
 * of a message without disturbing it. Feed may return before its input is used up, so the caller
 * has to pass the rest in again.
 */
#include "server/net/ws_frame_parser.hpp"

#include <algorithm>

#include "server/net/ws_protocol.hpp"

namespace quorvel {

namespace {

using enum WSOpcode;

// The largest length the 7-bit field can state itself: 126 and 127 announce a longer length field,
// so testing those seven bits is enough to bound a control frame.
constexpr size_t kMaxControlPayload = 125;

// The texts the connection logs, after "websocket: read: ".
constexpr std::string_view kBadOpcode = "The WebSocket frame contained an illegal opcode";
constexpr std::string_view kBadDataFrame = "The WebSocket data frame was unexpected";
constexpr std::string_view kBadContinuation = "The WebSocket continuation frame was unexpected";
constexpr std::string_view kBadReservedBits = "The WebSocket frame contained illegal reserved bits";
constexpr std::string_view kBadControlFragment = "The WebSocket control frame was fragmented";
constexpr std::string_view kBadControlSize = "The WebSocket control frame size was invalid";
constexpr std::string_view kBadUnmaskedFrame = "The WebSocket frame was unmasked";
constexpr std::string_view kBadSize = "The WebSocket frame size was not canonical";
constexpr std::string_view kBadFramePayload = "The WebSocket frame payload was not valid utf8";
constexpr std::string_view kBadCloseCode = "The WebSocket close frame reason code was invalid";
constexpr std::string_view kBadCloseSize = "The WebSocket close frame payload size was invalid";
constexpr std::string_view kBadClosePayload = "The WebSocket close frame payload was not valid utf8";
constexpr std::string_view kMessageTooBig = "The WebSocket message exceeded the locally configured limit";
constexpr std::string_view kNoRoom = "The WebSocket message exceeded the room shared by unfinished messages";
constexpr std::string_view kOverBudget = "The WebSocket frame exceeded the peer's frame budget";

// The codes a peer may send in a close frame: those RFC 6455 (7.4) defines
// for use in one, and those of the ranges it leaves to libraries,
// frameworks and applications (3000 to 4999). Above 4999 none is defined.
bool ValidCloseCode(int code) {
  // The gap from 1004 to 1006 matters: 1005 and 1006 are only for reporting locally, so a peer
  // that sends one is refused.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// The first byte weighs most: 0x01 0x00 gives 256. With `n` above 8 the leading bytes would be
// shifted out.
uint64_t ReadBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// The answer grows as bytes come in, so Feed asks again after each one: 2 at first, then for a
// masked frame with len7 126 it is 2 + 2 + 4 = 8. The most is 2 + 8 + 4 = 14, the size of header_.
size_t WSFrameParser::HeaderNeeded() const {
  if (header_size_ < 2) return 2;
  size_t need = 2;
  const uint8_t len7 = header_[1] & 0x7F;
  if (len7 == 126) need += 2;
  if (len7 == 127) need += 8;
  if (header_[1] & 0x80) need += 4;
  return need;
}

void WSFrameParser::Release() {
  if (room_ != nullptr && held_ > 0) room_->Give(held_);
  // Zeroed so that a second call, such as the destructor's after Stop, gives nothing back twice.
  held_ = 0;
}

void WSFrameParser::Stop() {
  state_ = State::kFailed;
  // A fresh string rather than clear(), which would keep the buffer's capacity.
  message_ = std::string();
  control_ = std::string();
  Release();
}

bool WSFrameParser::Fail(WSFrameEvent& event, int code, std::string_view why) {
  Stop();
  event.kind = WSFrameEvent::Kind::kFailed;
  event.close_code = code;
  event.error = why;
  return false;
}

bool WSFrameParser::StartFrame(WSFrameEvent& event) {
  const uint8_t b0 = header_[0];
  const uint8_t b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = static_cast<WSOpcode>(b0 & 0x0F);
  const bool reserved_bits = (b0 & 0x70) != 0;
  const bool masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7F;

  // Every frame costs the peer, whatever it holds: a ping or an empty
  // fragment is as cheap to send as it is dear to read.
  if (budget_ && !budget_()) {
    Stop();
    event.kind = WSFrameEvent::Kind::kOverBudget;
    event.close_code = WSClose::kPolicy;
    event.error = kOverBudget;
    return false;
  }

  // In the order the checks are made when several apply at once.
  switch (opcode_) {
    case kText:
    case kBinary:
      // Any other value means that a fragmented message is still open, and a second one may not
      // start inside it.
      if (message_opcode_ != kContinuation) return Fail(event, WSClose::kProtocolError, kBadDataFrame);
      if (reserved_bits) return Fail(event, WSClose::kProtocolError, kBadReservedBits);
      break;
    case kContinuation:
      if (message_opcode_ == kContinuation) return Fail(event, WSClose::kProtocolError, kBadContinuation);
      if (reserved_bits) return Fail(event, WSClose::kProtocolError, kBadReservedBits);
      break;
    case kClose:
    case kPing:
    case kPong:
      if (!fin_) return Fail(event, WSClose::kProtocolError, kBadControlFragment);
      if (len7 > kMaxControlPayload) return Fail(event, WSClose::kProtocolError, kBadControlSize);
      if (reserved_bits) return Fail(event, WSClose::kProtocolError, kBadReservedBits);
      break;
    default:
      return Fail(event, WSClose::kProtocolError, kBadOpcode);
  }
  if (!masked) return Fail(event, WSClose::kProtocolError, kBadUnmaskedFrame);

  uint64_t length = len7;
  size_t at = 2;
  if (len7 == 126) {
    length = ReadBigEndian(&header_[at], 2);
    at += 2;
    // The shortest form is required: a length of 100 fits the 7-bit field, and one below 65536
    // fits two bytes.
    if (length < 126) return Fail(event, WSClose::kProtocolError, kBadSize);
  } else if (len7 == 127) {
    length = ReadBigEndian(&header_[at], 8);
    at += 8;
    if (length < 65536) return Fail(event, WSClose::kProtocolError, kBadSize);
  }
  // `at` is now 2, 4 or 10, just past the length; the mask is there because unmasked frames were
  // refused above.
  std::copy_n(&header_[at], 4, mask_.begin());
  mask_at_ = 0;

  if (!IsControl(opcode_)) {
    const uint64_t so_far = opcode_ == kContinuation ? message_.size() : 0;
    // Subtracts instead of adding, since a 64-bit length could wrap the sum. With a bound of 1000
    // and 600 bytes so far, 500 more fails (600 > 500) and 400 passes. The first test keeps the
    // subtraction from going below zero.
    if (length > max_message_ || so_far > max_message_ - length) {
      return Fail(event, WSClose::kTooBig, kMessageTooBig);
    }
    // Not the peer's fault but the relay's state: 1013, try again later.
    if (room_ != nullptr && length > 0) {
      if (!room_->Take(length)) return Fail(event, WSClose::kTryAgainLater, kNoRoom);
      // Counted only once Take has agreed, so a refusal gives back just what earlier fragments
      // took.
      held_ += length;
    }
    // A continuation keeps both, which lets a character be split across fragments.
    if (opcode_ != kContinuation) {
      message_opcode_ = opcode_;
      utf8_ = Utf8Validator();
    }
  }
  remaining_ = length;
  header_size_ = 0;
  state_ = State::kPayload;
  return true;
}

void WSFrameParser::EndFrame(WSFrameEvent& event) {
  // Set before the checks below, because Fail has to be able to replace it with kFailed.
  state_ = State::kHeader;
  switch (opcode_) {
    case kPing:
    case kPong:
      event.kind = opcode_ == kPing ? WSFrameEvent::Kind::kPing : WSFrameEvent::Kind::kPong;
      event.payload = std::move(control_);
      control_ = std::string();
      return;
    case kClose: {
      // A status takes two bytes, so a payload is either empty or at least two long.
      if (control_.size() == 1) {
        Fail(event, WSClose::kProtocolError, kBadCloseSize);
        return;
      }
      int code = WSClose::kNoStatus;
      if (control_.size() >= 2) {
        // 0x03 0xE8 gives 1000. Without the casts a signed char of 0xE8 would extend its sign over
        // the whole code.
        code = static_cast<uint8_t>(control_[0]) << 8 | static_cast<uint8_t>(control_[1]);
        const std::string_view reason = std::string_view(control_).substr(2);
        if (!ValidCloseCode(code)) {
          Fail(event, WSClose::kProtocolError, kBadCloseCode);
          return;
        }
        if (!ValidUtf8(reason)) {
          Fail(event, WSClose::kProtocolError, kBadClosePayload);
          return;
        }
      }
      event.kind = WSFrameEvent::Kind::kClose;
      event.close_code = code;
      event.payload = control_.size() > 2 ? control_.substr(2) : std::string();
      control_ = std::string();
      return;
    }
    default:
      break;
  }
  // The event stays kNone, and Feed goes on to the next frame.
  if (!fin_) return;
  // Read before the next line resets the opcode, which also makes room for a new message.
  const bool binary = message_opcode_ == kBinary;
  message_opcode_ = kContinuation;
  // A text may not end inside a character.
  if (!binary && !utf8_.Complete()) {
    Fail(event, WSClose::kInvalidPayload, kBadFramePayload);
    return;
  }
  Release();
  event.kind = WSFrameEvent::Kind::kMessage;
  event.binary = binary;
  event.payload = std::move(message_);
  message_ = std::string();
}

size_t WSFrameParser::Feed(std::span<const uint8_t> bytes, WSFrameEvent& event) {
  event.kind = WSFrameEvent::Kind::kNone;
  size_t taken = 0;
  while (state_ != State::kFailed) {
    if (state_ == State::kHeader) {
      // Byte by byte up to the length field, then the rest at once.
      while (header_size_ < HeaderNeeded() && taken < bytes.size()) header_[header_size_++] = bytes[taken++];
      // The partial header stays in header_ for the next call.
      if (header_size_ < HeaderNeeded()) return taken;
      if (!StartFrame(event)) return taken;
    }
    // The payload: unmasked as it comes, into the message or the control
    // frame under way; a text's new bytes are checked at once.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - taken));
    std::string& into = IsControl(opcode_) ? control_ : message_;
    const size_t start = into.size();
    into.append(reinterpret_cast<const char*>(bytes.data() + taken), n);
    // Starts at the new bytes, as a second XOR would mask the earlier ones again. mask_at_ carries
    // the position over to the next read.
    for (size_t i = start; i < into.size(); ++i) {
      into[i] = static_cast<char>(into[i] ^ mask_[mask_at_]);
      mask_at_ = (mask_at_ + 1) & 3;
    }
    taken += n;
    remaining_ -= n;
    // message_opcode_ stays kText while a control frame interrupts a text, so the frame's own
    // opcode has to be tested too.
    if (!IsControl(opcode_) && message_opcode_ == kText &&
        !utf8_.Feed(std::string_view(into).substr(start))) {
      Fail(event, WSClose::kInvalidPayload, kBadFramePayload);
      return taken;
    }
    if (remaining_ > 0) return taken;
    EndFrame(event);
    if (event.kind != WSFrameEvent::Kind::kNone) return taken;
  }
  return taken;
}

}  // namespace quorvel
