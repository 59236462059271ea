#include "server/net/ws_frame_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ws_client.hpp"

namespace quorvel {
namespace {

using testing::ClientFrame;
using testing::CloseStatus;
using testing::EncodeFrame;
using Kind = WSFrameEvent::Kind;

constexpr uint64_t kMax = 1 << 20;

struct Seen {
  Kind kind;
  std::string payload;
  int close_code = 0;
  bool binary = false;
};

// Every event of `wire`, fed `piece` bytes at a time; stops after a failure.
std::vector<Seen> Parse(const std::string& wire, size_t piece, WSFrameParser& parser) {
  std::vector<Seen> seen;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
  size_t at = 0;
  while (at < wire.size() && !parser.Failed()) {
    const size_t end = std::min(wire.size(), at + piece);
    WSFrameEvent event;
    while (at < end && !parser.Failed()) {
      at += parser.Feed({bytes + at, end - at}, event);
      if (event.kind != Kind::kNone) seen.push_back({event.kind, event.payload, event.close_code, event.binary});
    }
  }
  return seen;
}

std::string Wire(const std::vector<ClientFrame>& frames) {
  std::string wire;
  for (const ClientFrame& f : frames) wire += EncodeFrame(f);
  return wire;
}

TEST(WSFrameParserTest, FragmentsAndControlFramesInAnyPiecesComeOutWhole) {
  const std::string big(70000, 'b');  // a 64-bit length
  const std::string wire = Wire({
      {.opcode = 0x1, .payload = "frag", .fin = false},
      {.opcode = 0x9, .payload = "are you there"},
      {.opcode = 0x0, .payload = "", .fin = false},
      {.opcode = 0xA, .payload = ""},
      {.opcode = 0x0, .payload = "mented \xC3\xA9"},
      {.opcode = 0x2, .payload = "\xFF\xFE binary"},
      {.opcode = 0x1, .payload = std::string(300, 'm')},  // a 16-bit length
      {.opcode = 0x1, .payload = big},
      {.opcode = 0x1, .payload = ""},
      {.opcode = 0x8, .payload = CloseStatus(4000) + "bye"},
  });
  const std::vector<Seen> expected = {
      {Kind::kPing, "are you there"},
      {Kind::kPong, ""},
      {Kind::kMessage, "fragmented \xC3\xA9"},
      {Kind::kMessage, "\xFF\xFE binary", 0, true},
      {Kind::kMessage, std::string(300, 'm')},
      {Kind::kMessage, big},
      {Kind::kMessage, ""},
      {Kind::kClose, "bye", 4000},
  };
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, wire.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    WSFrameParser parser(kMax);
    const std::vector<Seen> seen = Parse(wire, piece, parser);
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].kind, expected[i].kind) << i;
      EXPECT_EQ(seen[i].payload, expected[i].payload) << i;
      EXPECT_EQ(seen[i].close_code, expected[i].close_code) << i;
      EXPECT_EQ(seen[i].binary, expected[i].binary) << i;
    }
    EXPECT_TRUE(parser.Idle());
  }
}

TEST(WSFrameParserTest, HoldsNothingBetweenMessagesAndGathersOnlyWhatArrived) {
  WSFrameParser parser(kMax);
  EXPECT_TRUE(parser.Idle());
  // A frame announcing 1 MiB, of which 5 bytes came.
  const std::string head = EncodeFrame({.opcode = 0x1, .payload = "12345", .length = kMax});
  const std::vector<Seen> seen = Parse(head, head.size(), parser);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(parser.Idle());
  EXPECT_FALSE(parser.Failed());
}

TEST(WSFrameParserTest, CloseWithoutStatusIs1005) {
  WSFrameParser parser(kMax);
  const std::vector<Seen> seen = Parse(Wire({{.opcode = 0x8, .payload = ""}}), 64, parser);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].kind, Kind::kClose);
  EXPECT_EQ(seen[0].close_code, 1005);
}

struct Violation {
  const char* name;
  std::vector<ClientFrame> frames;
  int close_code;
  std::string_view error;
};

// What RFC 6455 forbids, with the code the connection is failed with and the
// reason it logs.
TEST(WSFrameParserTest, ViolationsFailWithTheRfcCode) {
  const std::vector<Violation> cases = {
      {"unmasked frame", {{.opcode = 0x1, .payload = "hello", .masked = false}}, 1002,
       "The WebSocket frame was unmasked"},
      {"reserved bit 1", {{.opcode = 0x1, .payload = "hello", .rsv = 4}}, 1002,
       "The WebSocket frame contained illegal reserved bits"},
      {"reserved bit 3 on a continuation",
       {{.opcode = 0x2, .payload = "a", .fin = false}, {.opcode = 0x0, .payload = "b", .rsv = 1}}, 1002,
       "The WebSocket frame contained illegal reserved bits"},
      {"reserved bit on a ping", {{.opcode = 0x9, .payload = "", .rsv = 2}}, 1002,
       "The WebSocket frame contained illegal reserved bits"},
      {"reserved opcode", {{.opcode = 0x3, .payload = "hello"}}, 1002,
       "The WebSocket frame contained an illegal opcode"},
      {"reserved control opcode", {{.opcode = 0xB, .payload = ""}}, 1002,
       "The WebSocket frame contained an illegal opcode"},
      {"ping of 126 bytes", {{.opcode = 0x9, .payload = std::string(126, 'p')}}, 1002,
       "The WebSocket control frame size was invalid"},
      {"fragmented ping", {{.opcode = 0x9, .payload = "p", .fin = false}}, 1002,
       "The WebSocket control frame was fragmented"},
      {"fragmented close", {{.opcode = 0x8, .payload = CloseStatus(1000), .fin = false}}, 1002,
       "The WebSocket control frame was fragmented"},
      {"continuation without a start", {{.opcode = 0x0, .payload = "orphan"}}, 1002,
       "The WebSocket continuation frame was unexpected"},
      {"new message inside a fragmented one",
       {{.opcode = 0x1, .payload = "first", .fin = false}, {.opcode = 0x1, .payload = "second"}}, 1002,
       "The WebSocket data frame was unexpected"},
      {"16-bit length not in its shortest form", {{.opcode = 0x1, .payload = "short", .length_form = 126}},
       1002, "The WebSocket frame size was not canonical"},
      {"64-bit length not in its shortest form", {{.opcode = 0x1, .payload = "short", .length_form = 127}},
       1002, "The WebSocket frame size was not canonical"},
      {"64-bit length with the top bit set", {{.opcode = 0x2, .payload = "", .length = (1ULL << 63) + 5}},
       1009, "The WebSocket message exceeded the locally configured limit"},
      {"announced beyond the bound", {{.opcode = 0x1, .payload = "", .length = kMax + 1}}, 1009,
       "The WebSocket message exceeded the locally configured limit"},
      {"fragments beyond the bound together",
       {{.opcode = 0x1, .payload = std::string(kMax / 2, 'x'), .fin = false},
        {.opcode = 0x0, .payload = std::string(kMax / 2, 'x'), .fin = false},
        {.opcode = 0x0, .payload = "", .length = 1}},
       1009, "The WebSocket message exceeded the locally configured limit"},
      {"close with a one-byte payload", {{.opcode = 0x8, .payload = "\x03"}}, 1002,
       "The WebSocket close frame payload size was invalid"},
      {"close code 999", {{.opcode = 0x8, .payload = CloseStatus(999)}}, 1002,
       "The WebSocket close frame reason code was invalid"},
      {"close code 1005", {{.opcode = 0x8, .payload = CloseStatus(1005)}}, 1002,
       "The WebSocket close frame reason code was invalid"},
      {"close code 1006", {{.opcode = 0x8, .payload = CloseStatus(1006)}}, 1002,
       "The WebSocket close frame reason code was invalid"},
      {"close code 1016", {{.opcode = 0x8, .payload = CloseStatus(1016)}}, 1002,
       "The WebSocket close frame reason code was invalid"},
      {"close reason not UTF-8", {{.opcode = 0x8, .payload = CloseStatus(1000) + "\xFF"}}, 1002,
       "The WebSocket close frame payload was not valid utf8"},
      {"text not UTF-8", {{.opcode = 0x1, .payload = "\xFF\xFE"}}, 1007,
       "The WebSocket frame payload was not valid utf8"},
      {"text ending in a cut sequence", {{.opcode = 0x1, .payload = "caf\xC3"}}, 1007,
       "The WebSocket frame payload was not valid utf8"},
      {"fragments not UTF-8",
       {{.opcode = 0x1, .payload = "\xE2\x82", .fin = false}, {.opcode = 0x0, .payload = "\x41"}}, 1007,
       "The WebSocket frame payload was not valid utf8"},
  };
  for (const Violation& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = Wire(c.frames) + EncodeFrame({.opcode = 0x1, .payload = "never read"});
    WSFrameParser parser(kMax);
    const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
    WSFrameEvent event;
    size_t at = 0;
    while (at < wire.size() && !parser.Failed()) at += parser.Feed({bytes + at, wire.size() - at}, event);
    ASSERT_TRUE(parser.Failed());
    EXPECT_EQ(event.kind, Kind::kFailed);
    EXPECT_EQ(event.close_code, c.close_code);
    EXPECT_EQ(event.error, c.error);
    // Failed for good: nothing more is taken.
    EXPECT_EQ(parser.Feed({bytes, wire.size()}, event), 0U);
  }
}

TEST(WSFrameParserTest, Utf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},           {"plain", true},          {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},  {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false},
      {"\x80", false},      {"ok\xE2\x82", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidUtf8(text), valid) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace quorvel
