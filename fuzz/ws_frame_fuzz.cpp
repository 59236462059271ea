// The WebSocket frame parser on any bytes, cut into pieces anywhere: it
// comes to the same events however the bytes are cut, a text it hands over
// is UTF-8, nothing it hands over is beyond its bounds, it takes nothing once
// it has failed, and what it took of the shared room comes back.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "server/net/ws_frame_parser.hpp"

using namespace quorvel;

namespace {

constexpr uint64_t kMaxMessage = 4096;
constexpr uint64_t kRoom = 6000;
constexpr int kFrames = 64;

struct Seen {
  WSFrameEvent::Kind kind;
  std::string payload;
  int close_code;
  bool binary;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Run(std::string_view wire, size_t piece, UnfinishedBytes& room) {
  WSFrameParser parser(kMaxMessage);
  parser.ShareRoom(&room);
  int frames = 0;
  parser.SetFrameBudget([&frames] { return ++frames <= kFrames; });
  std::vector<Seen> seen;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
  size_t at = 0;
  while (at < wire.size() && !parser.Failed()) {
    const size_t end = std::min(wire.size(), at + piece);
    while (at < end && !parser.Failed()) {
      WSFrameEvent event;
      const size_t used = parser.Feed({bytes + at, end - at}, event);
      fuzz::Check(used <= end - at, "takes no more than it is given");
      fuzz::Check(used > 0 || event.kind != WSFrameEvent::Kind::kNone || parser.Failed(), "makes progress");
      at += used;
      fuzz::Check(room.Held() <= kRoom, "the room holds");
      if (event.kind == WSFrameEvent::Kind::kNone) continue;
      switch (event.kind) {
        case WSFrameEvent::Kind::kMessage:
          fuzz::Check(event.payload.size() <= kMaxMessage, "message within its bound");
          fuzz::Check(event.binary || ValidUtf8(event.payload), "text is UTF-8");
          break;
        case WSFrameEvent::Kind::kPing:
        case WSFrameEvent::Kind::kPong:
          fuzz::Check(event.payload.size() <= 125, "control payload within 125 bytes");
          break;
        case WSFrameEvent::Kind::kClose:
          fuzz::Check(ValidUtf8(event.payload), "close reason is UTF-8");
          break;
        default:
          fuzz::Check(parser.Failed(), "a failure is for good");
          break;
      }
      seen.push_back({event.kind, event.payload, event.close_code, event.binary});
    }
  }
  if (parser.Failed()) {
    WSFrameEvent event;
    fuzz::Check(parser.Feed({bytes, wire.size()}, event) == 0, "takes nothing once failed");
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string_view wire = fuzz::Text(data + 1, size - 1);
  UnfinishedBytes room(kRoom);
  const std::vector<Seen> whole = Run(wire, wire.size() + 1, room);
  fuzz::Check(room.Held() == 0, "the room is given back");
  fuzz::Check(Run(wire, piece, room) == whole, "the same events however the bytes are cut");
  fuzz::Check(room.Held() == 0, "the room is given back");
  return 0;
}
