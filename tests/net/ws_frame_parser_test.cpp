/*
 * Turns client frames into wire bytes, feeds them to a WSFrameParser in pieces of chosen sizes and
 * compares the events that come out. The parser carries a half-read frame, message or character
 * from one Feed call to the next, so several tests repeat the same bytes with different cuts and
 * expect the same result. A failure is final: the loops stop at Failed(), and a further Feed takes
 * nothing. Later tests cover the incremental UTF-8 check, the per-frame budget and the room that
 * parsers share for unfinished messages.
 */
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

// The bound given to each parser, 1,048,576 bytes. The bound itself is allowed: an announced
// length of kMax is accepted, kMax + 1 fails with 1009.
constexpr uint64_t kMax = 1 << 20;

// A copy of the compared event fields, since Parse reuses one event for several Feed calls. The
// defaults let an expected row leave out the code and the binary flag. The error text is not kept,
// so the violation test runs its own loop.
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
    // Feed may return after one event with part of the piece unread, so the rest is offered again
    // from where it stopped: two short frames in one piece give two entries. This counts on Feed
    // taking at least one byte unless it fails.
    while (at < end && !parser.Failed()) {
      at += parser.Feed({bytes + at, end - at}, event);
      // kNone means the bytes were taken but completed nothing. A kind left over from the call
      // before would be recorded twice and upset the size checks.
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
  // Ten frames, eight events: one text message comes in three fragments, the middle one empty,
  // with a ping and a pong between them. The binary payload is not valid UTF-8, which must not
  // matter in a binary message.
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
  // The ping and pong precede the message they interrupt, since a message is reported once its
  // last fragment is in. The close event has its two status bytes split off from "bye".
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
  // Single bytes cut through the length fields, masks and multi-byte characters; the whole wire in
  // one piece makes Feed find the frame ends by itself.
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
  // The announced length equals the bound, so it is accepted. With 1,048,571 bytes outstanding
  // there is no event yet, but the parser is no longer idle.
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

// One forbidden sequence. The last frame in each row is the offending one; those before it are
// legal and set up the state it breaks.
struct Violation {
  const char* name;
  std::vector<ClientFrame> frames;
  int close_code;
  std::string_view error;
};

// What RFC 6455 forbids, with the code the connection is failed with and the
// reason it logs.
TEST(WSFrameParserTest, ViolationsFailWithTheRfcCode) {
  // Several rows sit one step over a limit: a ping may carry 125 bytes, so 126 fails, and two
  // fragments of kMax / 2 fill the bound exactly, so one more announced byte breaks it. In rsv, 4
  // is reserved bit 1 and 1 is reserved bit 3. length_form forces a 16-bit or 64-bit length field
  // on a 5-byte payload. Bad UTF-8 gives 1007 in text but 1002 in a close reason.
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
      {"close code 5000", {{.opcode = 0x8, .payload = CloseStatus(5000)}}, 1002,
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
    // A legal frame follows the bad one, so a parser that read on past the failure would have
    // something to report in its place.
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
  // The last row puts its bad byte after 16 ASCII bytes: a check that takes plain text in larger
  // steps must still stop for it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5", true},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true},  // just below the surrogates; the last code point
      {"ascii run long enough for a whole word \xC3\xA9", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"ok\xE2\x82", false},  // cut short
      {"\xE2\x82ok", false},
      {"0123456789abcdef\xFF", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(ValidUtf8(text), valid);
    // Cut in two anywhere, even inside a character: the same answer.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8Validator v;
      // The first and last cuts feed an empty half, which must be accepted. If the first half
      // fails, the second is not fed and the answer is already no.
      const bool fed = v.Feed(text.substr(0, cut)) && v.Feed(text.substr(cut));
      // Feed alone cannot tell that the text has ended: a prefix that stops inside a character is
      // accepted, and Complete() is what turns it down.
      EXPECT_EQ(fed && v.Complete(), valid) << "cut at " << cut;
    }
  }
}

TEST(WSFrameParserTest, Utf8FailsAtTheFirstImpossibleByte) {
  // Each prefix up to the bad byte could still become valid text; the bad
  // byte itself cannot.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"caf\xC3\x28", 4}, {"\xED\xA0", 1}, {"\xF4\x90", 1}, {"ab\xC0", 2}, {"\xE0\x9F", 1}, {"\xFE", 0},
  };
  for (const auto& [text, bad] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Utf8Validator v;
    // `bad` is the index of the offending byte, so this feeds just what precedes it: four bytes in
    // the first row, none in the last.
    for (size_t i = 0; i < bad; ++i) ASSERT_TRUE(v.Feed(text.substr(i, 1))) << i;
    EXPECT_FALSE(v.Feed(text.substr(bad, 1)));
    // A plain letter is valid by itself, so refusing it shows that the failure is remembered.
    EXPECT_FALSE(v.Feed("a")) << "failed for good";
    EXPECT_FALSE(v.Complete());
  }
}

// Feeds every byte of `wire`; the events in order.
std::vector<Seen> FeedAll(WSFrameParser& parser, const std::string& wire) {
  // The parser belongs to the caller, so a later call can go on in the middle of a frame or
  // message.
  return Parse(wire, wire.size(), parser);
}

TEST(WSFrameParserTest, TextIsRefusedAtItsFirstBadByteBeforeTheMessageEnds) {
  struct Case {
    const char* name;
    std::string wire;  // never the whole message
  };
  // The header promises 100 bytes and 3 follow. A parser that checked the text at the end of the
  // frame would report nothing here.
  const std::string frame_head = EncodeFrame({.opcode = 0x1, .payload = std::string("ok\xC0", 3), .length = 100});
  // In the last row the first fragment ends inside a character, which is fine; the validator's
  // place must outlast that frame for the next byte to be refused.
  const std::vector<Case> cases = {
      {"within a frame whose rest never comes", frame_head},
      {"in a fragment that is not the last",
       Wire({{.opcode = 0x1, .payload = "fine", .fin = false}, {.opcode = 0x0, .payload = "\xF8", .fin = false}})},
      {"a character split across fragments, its second half bad",
       Wire({{.opcode = 0x1, .payload = "\xE2\x82", .fin = false}, {.opcode = 0x0, .payload = "\x28", .fin = false}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1}, c.wire.size()}) {
      WSFrameParser parser(kMax);
      const std::vector<Seen> seen = Parse(c.wire, piece, parser);
      ASSERT_EQ(seen.size(), 1U);
      EXPECT_EQ(seen[0].kind, Kind::kFailed);
      EXPECT_EQ(seen[0].close_code, 1007);
    }
  }
  // A character split across fragments, and across reads, is whole text.
  WSFrameParser parser(kMax);
  // The four-byte character is spread 2, 1 and 1 over three frames. Checking each fragment by
  // itself would refuse the first.
  const std::vector<Seen> seen = Parse(Wire({{.opcode = 0x1, .payload = "\xF0\x9F", .fin = false},
                                             {.opcode = 0x0, .payload = "\x98", .fin = false},
                                             {.opcode = 0x0, .payload = "\x80!"}}),
                                       1, parser);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].payload, "\xF0\x9F\x98\x80!");
}

TEST(WSFrameParserTest, EveryFrameIsChargedToTheBudget) {
  // Three frames of every kind, then one over: the first refused stops the
  // parser for good, before its payload is read.
  struct Frames {
    ClientFrame first;
    ClientFrame then;
  };
  // The third row leaves its message open, so its frames give no event of their own and must still
  // be charged.
  const Frames kinds[] = {
      {{.opcode = 0x9, .payload = "p"}, {.opcode = 0x9, .payload = "p"}},
      {{.opcode = 0xA, .payload = ""}, {.opcode = 0xA, .payload = ""}},
      {{.opcode = 0x1, .payload = "x", .fin = false}, {.opcode = 0x0, .payload = "", .fin = false}},
      {{.opcode = 0x2, .payload = "whole"}, {.opcode = 0x1, .payload = "whole"}},
  };
  for (const Frames& frames : kinds) {
    SCOPED_TRACE(frames.then.opcode);
    int charged = 0;
    WSFrameParser parser(kMax);
    parser.SetFrameBudget([&charged] { return ++charged <= 3; });
    std::string wire = EncodeFrame(frames.first);
    for (int i = 0; i < 3; ++i) wire += EncodeFrame(frames.then);
    // Behind the refused frame: had the parser gone on, this close would be the last event and the
    // count would be 5.
    wire += EncodeFrame({.opcode = 0x8, .payload = CloseStatus(1000)});
    const std::vector<Seen> seen = FeedAll(parser, wire);
    ASSERT_FALSE(seen.empty());
    // What comes before differs by kind: three pings are reported first, but none of the
    // fragments. So the last event alone is compared.
    EXPECT_EQ(seen.back().kind, Kind::kOverBudget);
    EXPECT_EQ(charged, 4);
    EXPECT_TRUE(parser.Failed());
  }
}

TEST(WSFrameParserTest, MessagesUnderWayShareOneRoom) {
  // Declared before the parsers and so destroyed after them, because a parser gives its bytes back
  // to the room as it goes away.
  UnfinishedBytes room(100);
  WSFrameParser first(kMax);
  WSFrameParser second(kMax);
  first.ShareRoom(&room);
  second.ShareRoom(&room);
  // 60 bytes announced, 10 sent: all 60 are taken as the header arrives.
  EXPECT_TRUE(FeedAll(first, EncodeFrame({.opcode = 0x2, .payload = "0123456789", .length = 60})).empty());
  EXPECT_EQ(room.Held(), 60U);
  // Fragments count together; the one that would go beyond the room fails
  // with 1013, giving back what its message took.
  EXPECT_TRUE(FeedAll(second, EncodeFrame({.opcode = 0x1, .payload = "abc", .fin = false})).empty());
  EXPECT_EQ(room.Held(), 63U);
  // 63 + 40 = 103 would pass 100. The message is far below kMax, hence 1013 and not 1009. The 3
  // bytes it already held are returned, leaving the first parser's 60.
  std::vector<Seen> seen = FeedAll(second, EncodeFrame({.opcode = 0x0, .payload = std::string(40, 'd')}));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].kind, Kind::kFailed);
  EXPECT_EQ(seen[0].close_code, 1013);
  EXPECT_EQ(room.Held(), 60U);
  // A whole message gives its bytes back; so does a parser that stops or
  // goes away midway.
  seen = FeedAll(first, std::string(50, 'x'));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(room.Held(), 0U);
  {
    WSFrameParser third(kMax);
    third.ShareRoom(&room);
    // Exactly 100 fills the empty room and is allowed, and all of it is held before any payload
    // has come.
    FeedAll(third, EncodeFrame({.opcode = 0x1, .payload = "", .length = 100}));
    EXPECT_EQ(room.Held(), 100U);
  }
  EXPECT_EQ(room.Held(), 0U);
  // The first parser can be used again because its message ended well; the second has failed for
  // good.
  FeedAll(first, EncodeFrame({.opcode = 0x1, .payload = "", .length = 30}));
  first.Stop();
  EXPECT_EQ(room.Held(), 0U);
}

}  // namespace
}  // namespace quorvel
