// Both channels' WebSocket stacks against RFC 6455, as one table of cases:
// the visitor channel on the public listener (with an allowed Origin) and
// the backend channel on the internal listener. Each case sends its frames
// at once, from a fresh connection, and expects the relay's frames in
// order: the pongs the RFC asks for, then a close with the code it gives,
// after which the relay ends the connection. A case without a close expects
// the connection to stay usable: a ping is still answered and a normal close
// ends it.
#include <chrono>

#include "support/capture_stdout.hpp"
#include "test_visitor.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int opcode;           // 0xA a pong, 0x8 a close
  std::string payload;  // a pong's
  int close_code = 0;   // a close's
};

Answer Pong(std::string payload) { return {0xA, std::move(payload)}; }
Answer Closes(int code) { return {0x8, {}, code}; }

struct ConformanceCase {
  std::string name;
  std::vector<ClientFrame> frames;
  std::vector<Answer> answers;
};

ClientFrame Text(std::string payload, bool fin = true) { return {.opcode = 0x1, .payload = std::move(payload), .fin = fin}; }
ClientFrame Binary(std::string payload, bool fin = true) {
  return {.opcode = 0x2, .payload = std::move(payload), .fin = fin};
}
ClientFrame More(std::string payload, bool fin = true) { return {.opcode = 0x0, .payload = std::move(payload), .fin = fin}; }
ClientFrame Ping(std::string payload) { return {.opcode = 0x9, .payload = std::move(payload)}; }
ClientFrame Close(std::string payload) { return {.opcode = 0x8, .payload = std::move(payload)}; }

// Every byte of `text` in a fragment of its own.
std::vector<ClientFrame> Bytewise(const std::string& text) {
  std::vector<ClientFrame> frames;
  for (size_t i = 0; i < text.size(); ++i) {
    frames.push_back({.opcode = i == 0 ? 0x1 : 0x0, .payload = text.substr(i, 1), .fin = i + 1 == text.size()});
  }
  return frames;
}

// `limit`: the channel's largest message.
std::vector<ConformanceCase> Cases(uint64_t limit) {
  const std::string kosme = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";  // "κόσμε"
  const std::string bytes_0_to_255 = [] {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    return all;
  }();
  const std::string half(limit / 2, 'h');
  return {
      // Framing: each form of the length field, and lengths not in their
      // shortest form (5.2).
      {"text of 0 bytes", {Text("")}, {}},
      {"text of 125 bytes", {Text(std::string(125, 't'))}, {}},
      {"text of 126 bytes, a 16-bit length", {Text(std::string(126, 't'))}, {}},
      {"text of 127 bytes", {Text(std::string(127, 't'))}, {}},
      {"text of 65535 bytes", {Text(std::string(65535, 't'))}, {}},
      {"text of 65536 bytes, a 64-bit length", {Text(std::string(65536, 't'))}, {}},
      {"binary of every byte value", {Binary(bytes_0_to_255)}, {}},
      {"16-bit length for 5 bytes", {{.opcode = 0x1, .payload = "short", .length_form = 126}}, {Closes(1002)}},
      {"64-bit length for 5 bytes", {{.opcode = 0x1, .payload = "short", .length_form = 127}}, {Closes(1002)}},
      {"64-bit length for 65535 bytes",
       {{.opcode = 0x2, .payload = std::string(65535, 'b'), .length_form = 127}},
       {Closes(1002)}},
      {"unmasked text", {{.opcode = 0x1, .payload = "hello", .masked = false}}, {Closes(1002)}},
      {"unmasked ping", {{.opcode = 0x9, .payload = "hello", .masked = false}}, {Closes(1002)}},

      // Pings are answered with their payload (5.5.2), pongs need no answer.
      {"empty ping", {Ping("")}, {Pong("")}},
      {"ping with text", {Ping("Hello, world!")}, {Pong("Hello, world!")}},
      {"ping with binary", {Ping(std::string("\x00\xFF\xFE\xFD\xFC\xFB\x00\xFF", 8))},
       {Pong(std::string("\x00\xFF\xFE\xFD\xFC\xFB\x00\xFF", 8))}},
      {"ping of 125 bytes", {Ping(std::string(125, '\xFE'))}, {Pong(std::string(125, '\xFE'))}},
      {"ping of 126 bytes", {Ping(std::string(126, '\xFE'))}, {Closes(1002)}},
      {"ping after a message", {Text("first"), Ping("after")}, {Pong("after")}},
      {"unasked pong", {{.opcode = 0xA, .payload = "unasked"}}, {}},
      {"unasked pong of 125 bytes", {{.opcode = 0xA, .payload = std::string(125, 'p')}}, {}},
      {"pong of 126 bytes", {{.opcode = 0xA, .payload = std::string(126, 'p')}}, {Closes(1002)}},

      // Reserved bits: no extension is agreed, so any is a violation (5.2).
      {"RSV1 on a text", {{.opcode = 0x1, .payload = "hello", .rsv = 4}}, {Closes(1002)}},
      {"RSV2 on a text", {{.opcode = 0x1, .payload = "hello", .rsv = 2}}, {Closes(1002)}},
      {"RSV3 on a binary", {{.opcode = 0x2, .payload = "hello", .rsv = 1}}, {Closes(1002)}},
      {"all reserved bits on a ping", {{.opcode = 0x9, .payload = "hello", .rsv = 7}}, {Closes(1002)}},
      {"RSV on a continuation", {Text("fr", false), {.opcode = 0x0, .payload = "ag", .rsv = 4}}, {Closes(1002)}},
      {"RSV after a ping is answered", {Ping("before"), {.opcode = 0x1, .payload = "x", .rsv = 2}, Ping("after")},
       {Pong("before"), Closes(1002)}},

      // Reserved opcodes (5.2).
      {"opcode 3", {{.opcode = 0x3, .payload = ""}}, {Closes(1002)}},
      {"opcode 7 with a payload", {{.opcode = 0x7, .payload = "reserved"}}, {Closes(1002)}},
      {"opcode 11", {{.opcode = 0xB, .payload = ""}}, {Closes(1002)}},
      {"opcode 15 with a payload", {{.opcode = 0xF, .payload = "reserved"}}, {Closes(1002)}},
      {"reserved opcode after a ping is answered", {Ping("before"), {.opcode = 0x5, .payload = ""}},
       {Pong("before"), Closes(1002)}},

      // Fragmentation (5.4): control frames may come between fragments, but
      // are never fragmented themselves.
      {"text in fragments, a ping and a pong between them",
       {Text("frag", false), Ping("between"), More("men", false), {.opcode = 0xA, .payload = ""}, More("ted")},
       {Pong("between")}},
      {"binary in fragments", {Binary("a", false), More("b", false), More("c")}, {}},
      {"empty fragments", {Text("", false), More("", false), More("")}, {}},
      {"a message after a fragmented one", {Text("one", false), More("two"), Text("three"), Ping("p")},
       {Pong("p")}},
      {"continuation without a start", {More("orphan")}, {Closes(1002)}},
      {"continuation without a start, not final", {More("orphan", false)}, {Closes(1002)}},
      {"continuation after a whole message", {Text("whole"), More("orphan")}, {Closes(1002)}},
      {"text during a fragmented text", {Text("first", false), Text("second")}, {Closes(1002)}},
      {"binary during a fragmented text", {Text("first", false), Binary("second")}, {Closes(1002)}},
      {"fragmented ping", {{.opcode = 0x9, .payload = "p", .fin = false}, More("q")}, {Closes(1002)}},
      {"fragmented pong", {{.opcode = 0xA, .payload = "p", .fin = false}, More("q")}, {Closes(1002)}},
      {"fragmented close", {{.opcode = 0x8, .payload = CloseStatus(1000), .fin = false}, More("")},
       {Closes(1002)}},

      // UTF-8 (8.1): text is checked as it arrives, across fragments, and
      // refused at its first impossible byte, even when the message never
      // ends.
      {"valid text", {Text(kosme)}, {}},
      {"valid text, a fragment per byte", Bytewise(kosme), {}},
      {"valid text, the last code point", {Text("\xF4\x8F\xBF\xBF")}, {}},
      {"valid text split inside a character", {Text("\xF0\x90", false), More("\x80\x80")}, {}},
      {"invalid text", {Text(kosme + "\xED\xA0\x80" + "edited")}, {Closes(1007)}},
      {"overlong slash", {Text("\xC0\xAF")}, {Closes(1007)}},
      {"above U+10FFFF", {Text("\xF4\x90\x80\x80")}, {Closes(1007)}},
      {"lone continuation byte", {Text("\x80")}, {Closes(1007)}},
      {"text ending inside a character", {Text(kosme + "\xE2\x82")}, {Closes(1007)}},
      {"fragments ending inside a character", {Text(kosme, false), More("\xE2\x82")}, {Closes(1007)}},
      {"invalid in the last fragment", {Text(kosme, false), More("\xFF")}, {Closes(1007)}},
      {"invalid first fragment, the message never ends", {Text(kosme + "\xC0", false)}, {Closes(1007)}},
      {"invalid second fragment, the message never ends", {Text(kosme, false), More("\xF8", false)},
       {Closes(1007)}},
      {"invalid bytes early in a frame whose rest never comes",
       {{.opcode = 0x1, .payload = "ok\xED\xA0\x80", .length = 4096}},
       {Closes(1007)}},
      {"any bytes in a binary message", {Binary("\xC0\xAF\xFF\xED\xA0\x80")}, {}},

      // Close frames (5.5.1, 7.4): valid codes are answered with the same
      // code; anything else fails the connection.
      {"close without status", {Close("")}, {Closes(1005)}},
      {"close 1000", {Close(CloseStatus(1000))}, {Closes(1000)}},
      {"close 1001", {Close(CloseStatus(1001))}, {Closes(1001)}},
      {"close 1000 with a reason", {Close(CloseStatus(1000) + kosme)}, {Closes(1000)}},
      {"close with the longest payload", {Close(CloseStatus(1000) + std::string(123, 'r'))}, {Closes(1000)}},
      {"close 3000", {Close(CloseStatus(3000))}, {Closes(3000)}},
      {"close 4999", {Close(CloseStatus(4999))}, {Closes(4999)}},
      {"close with a one-byte payload", {Close("\x03")}, {Closes(1002)}},
      {"close 999", {Close(CloseStatus(999))}, {Closes(1002)}},
      {"close 1004", {Close(CloseStatus(1004))}, {Closes(1002)}},
      {"close 1005 in the frame", {Close(CloseStatus(1005))}, {Closes(1002)}},
      {"close 1006", {Close(CloseStatus(1006))}, {Closes(1002)}},
      {"close 1015", {Close(CloseStatus(1015))}, {Closes(1002)}},
      {"close 2999", {Close(CloseStatus(2999))}, {Closes(1002)}},
      {"close 5000", {Close(CloseStatus(5000))}, {Closes(1002)}},
      {"close 65535", {Close(CloseStatus(65535))}, {Closes(1002)}},
      {"close with a reason not UTF-8", {Close(CloseStatus(1000) + "\xCE\xBA\xFF")}, {Closes(1002)}},
      {"close of 126 bytes", {Close(CloseStatus(1000) + std::string(124, 'r'))}, {Closes(1002)}},
      {"close after a fragment, mid-message", {Text("fr", false), Close(CloseStatus(1000))}, {Closes(1000)}},
      {"frames after a close are not read", {Close(CloseStatus(1000)), Ping("too late")}, {Closes(1000)}},

      // The channel's message limit: at it is read, beyond it is refused
      // with 1009 as soon as the length is announced (7.4.1).
      {"message at the limit", {Text(std::string(limit, 'x'))}, {}},
      {"fragments up to the limit", {Text(half, false), More(std::string(limit - half.size(), 'y'))}, {}},
      {"frame announced beyond the limit", {{.opcode = 0x1, .payload = "", .length = limit + 1}}, {Closes(1009)}},
      {"fragments beyond the limit", {Text(half, false), More(half, false), {.opcode = 0x0, .length = limit}},
       {Closes(1009)}},
  };
}

class WSConformanceTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // No ping of the relay's own within a case.
    config_.Timing.PingInterval = 60s;
    config_.Timing.ReadTimeout = 60s;
    config_.AllowedOrigins = *OriginList::Parse("https://site.example");
    StartServer();
  }

  // Runs every case against the channel at `port`.
  void Run(uint16_t port, std::string_view headers, uint64_t limit) {
    CaptureStdout out;  // the relay's lines about the messages it could not use
    for (const ConformanceCase& c : Cases(limit)) {
      SCOPED_TRACE(c.name);
      RunCase(port, headers, c);
    }
    if (HasFailure()) std::fputs(out.Take().c_str(), stderr);
  }

  static void RunCase(uint16_t port, std::string_view headers, const ConformanceCase& c) {
    WsClient client(port, 0, headers);
    ASSERT_EQ(client.Status(), 101);
    std::string wire;
    for (const ClientFrame& f : c.frames) wire += EncodeFrame(f);
    client.Raw().Send(wire);
    bool closed = false;
    for (const Answer& want : c.answers) {
      const WsFrame got = client.Next();
      ASSERT_EQ(got.opcode, want.opcode) << "the relay sent " << got.payload.size() << " bytes";
      if (got.opcode == 0x8) {
        EXPECT_EQ(got.CloseCode(), want.close_code);
        closed = true;
      } else {
        EXPECT_EQ(got.payload, want.payload);
      }
    }
    if (closed) {
      EXPECT_TRUE(client.Raw().WaitEnded()) << "the relay kept the connection after its close";
      return;
    }
    // Still usable: a ping is answered, and a normal close ends it.
    client.Send(0x9, "still there?");
    const WsFrame pong = client.Next();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "still there?");
    client.Send(0x8, CloseStatus(1000));
    EXPECT_EQ(client.Next().CloseCode(), 1000);
    EXPECT_TRUE(client.Raw().WaitEnded());
  }
};

TEST_F(WSConformanceTest, VisitorChannel) {
  Run(PublicPort(), "Origin: https://site.example\r\n", kMaxVisitorFrame);
}

TEST_F(WSConformanceTest, BackendChannel) { Run(InternalPort(), "", kMaxBackendFrame); }

}  // namespace
}  // namespace quorvel::testing
