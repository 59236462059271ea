// Hostile and unusual frames from raw clients on both channels: what RFC
// 6455 allows is read whole, what it forbids fails the connection with the
// RFC's close code; either way the relay goes on serving everyone else.
#include <chrono>
#include <thread>

#include "support/capture_stdout.hpp"
#include "test_visitor.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

class RobustnessFramesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Short, so that a connection left hanging would show within the test.
    config_.Timing.PingInterval = 300ms;
    config_.Timing.WriteTimeout = 300ms;
    config_.Timing.ReadTimeout = read_timeout_;
    StartServer();
  }

  std::chrono::milliseconds read_timeout_ = 5s;

  size_t Logged(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : log_->Records()) n += r.message == message ? 1 : 0;
    return n;
  }

  // Ends a connection with close code 1000; true once the relay has let go
  // of it.
  static bool CloseNormally(WsClient& client) {
    client.Send(0x8, CloseStatus(1000));
    return client.NextData().CloseCode() == 1000 && client.Raw().WaitEnded();
  }

  static std::string ClientKey() {
    Session keys;
    EXPECT_FALSE(keys.NewPrivkey());
    return Base64Encode(*keys.Pubkey());
  }
};

TEST_F(RobustnessFramesTest, FragmentsAndControlFramesBetweenThemAreReadWhole) {
  WsClient backend(InternalPort());
  TestVisitor visitor(PublicPort());
  WsClient& ws = visitor.Ws();
  ASSERT_EQ(backend.Status(), 101);

  // The handshake command in three fragments, a ping and a pong between them.
  const std::string command = "/create:" + ClientKey();
  ws.SendFrame({.opcode = 0x1, .payload = command.substr(0, 3), .fin = false});
  ws.SendFrame({.opcode = 0x9, .payload = "are you there"});
  ws.SendFrame({.opcode = 0x0, .payload = command.substr(3, 40), .fin = false});
  ws.SendFrame({.opcode = 0xA, .payload = "unasked pong"});
  ws.SendFrame({.opcode = 0x0, .payload = command.substr(43)});
  const WsFrame pong = ws.NextData();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "are you there");
  EXPECT_EQ(ws.NextData().payload.rfind("/session:", 0), 0U);

  // The key agreed above still works; a sealed message in fragments, one a
  // byte long and one empty, reaches the backend whole.
  TestVisitor sealed(PublicPort());
  ASSERT_TRUE(sealed.Create());
  const std::string frame = sealed.Sealed("split across five fragments", 1);
  sealed.Ws().SendFrame({.opcode = 0x2, .payload = frame.substr(0, 1), .fin = false});
  sealed.Ws().SendFrame({.opcode = 0x0, .payload = "", .fin = false});
  sealed.Ws().SendFrame({.opcode = 0x9, .payload = ""});
  sealed.Ws().SendFrame({.opcode = 0x0, .payload = frame.substr(1, 20), .fin = false});
  sealed.Ws().SendFrame({.opcode = 0x0, .payload = frame.substr(21)});
  const WsFrame delivered = backend.NextData();
  EXPECT_EQ(delivered.opcode, 0x1);
  EXPECT_EQ(delivered.payload, "{\"content\":\"split across five fragments\",\"metadata\":\"\",\"session_id\":\"" +
                                   sealed.SessionId() + "\"}");
  EXPECT_EQ(sealed.Ws().NextData().opcode, 0xA);
  CloseNormally(backend);
}

struct ViolationCase {
  const char* name;
  std::vector<ClientFrame> frames;
  int close_code;  // the relay's answer
};

std::vector<ViolationCase> Violations() {
  const std::string bad_utf8 = "caf\xC3";  // a sequence cut short
  return {
      {"unmasked frame", {{.opcode = 0x1, .payload = "hello", .masked = false}}, 1002},
      {"reserved bit 1", {{.opcode = 0x1, .payload = "hello", .rsv = 4}}, 1002},
      {"reserved bit 3", {{.opcode = 0x2, .payload = "hello", .rsv = 1}}, 1002},
      {"reserved opcode", {{.opcode = 0x3, .payload = "hello"}}, 1002},
      {"reserved control opcode", {{.opcode = 0xB, .payload = ""}}, 1002},
      {"ping of 126 bytes", {{.opcode = 0x9, .payload = std::string(126, 'p')}}, 1002},
      {"fragmented ping", {{.opcode = 0x9, .payload = "p", .fin = false}}, 1002},
      {"fragmented close", {{.opcode = 0x8, .payload = CloseStatus(1000), .fin = false}}, 1002},
      {"continuation without a start", {{.opcode = 0x0, .payload = "orphan"}}, 1002},
      {"new message inside a fragmented one",
       {{.opcode = 0x1, .payload = "first", .fin = false}, {.opcode = 0x1, .payload = "second"}},
       1002},
      {"length not in its shortest form", {{.opcode = 0x1, .payload = "short", .length_form = 127}}, 1002},
      // Beyond any message bound: "too big".
      {"64-bit length with the top bit set", {{.opcode = 0x2, .payload = "", .length = (1ULL << 63) + 5}}, 1009},
      {"close with a one-byte payload", {{.opcode = 0x8, .payload = "\x03"}}, 1002},
      {"close code 999", {{.opcode = 0x8, .payload = CloseStatus(999)}}, 1002},
      {"close code 1005", {{.opcode = 0x8, .payload = CloseStatus(1005)}}, 1002},
      {"close code 1006", {{.opcode = 0x8, .payload = CloseStatus(1006)}}, 1002},
      {"close code 1016", {{.opcode = 0x8, .payload = CloseStatus(1016)}}, 1002},
      // A malformed close frame, as the WebSocket layer sees it.
      {"close reason not UTF-8", {{.opcode = 0x8, .payload = CloseStatus(1000) + "\xFF"}}, 1002},
      {"text not UTF-8", {{.opcode = 0x1, .payload = "\xFF\xFE"}}, 1007},
      {"text ending in a cut sequence", {{.opcode = 0x1, .payload = bad_utf8}}, 1007},
      {"fragments not UTF-8",
       {{.opcode = 0x1, .payload = "\xE2\x82", .fin = false}, {.opcode = 0x0, .payload = "\x41"}},
       1007},
  };
}

TEST_F(RobustnessFramesTest, ViolationsFailTheConnectionWithTheRfcCode) {
  CaptureStdout out;
  const auto cases = Violations();
  for (const uint16_t port : {PublicPort(), InternalPort()}) {
    for (const ViolationCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (port == PublicPort() ? " (public)" : " (internal)"));
      WsClient client(port);
      ASSERT_EQ(client.Status(), 101);
      std::string bytes;
      for (const ClientFrame& f : c.frames) bytes += EncodeFrame(f);
      client.Raw().Send(bytes);
      const WsFrame answer = client.NextData();
      EXPECT_EQ(answer.opcode, 0x8);
      EXPECT_EQ(answer.CloseCode(), c.close_code);
      // After its close frame the relay ends the connection.
      EXPECT_TRUE(client.Raw().WaitEnded());
    }
  }
  const size_t failing = cases.size();
  EXPECT_TRUE(Eventually([&] { return Logged("read error") == failing; })) << Logged("read error");
  std::this_thread::sleep_for(100ms);
  const std::string printed = out.Take();
  // What went to standard output meanwhile, failure messages included.
  if (HasFailure()) std::fputs(printed.c_str(), stderr);
  size_t internal_ends = 0;
  for (size_t at = 0; (at = printed.find("read error: ", at)) != std::string::npos; ++at) ++internal_ends;
  EXPECT_EQ(internal_ends, failing) << printed;

  // Everyone else is still served.
  TestVisitor visitor(PublicPort());
  EXPECT_TRUE(visitor.Create());
  EXPECT_EQ(Board().LiveSessions(), 1U);
}

TEST_F(RobustnessFramesTest, BinaryFramesAreTakenAsTextWhateverTheirBytes) {
  CaptureStdout out;
  WsClient client(PublicPort());
  client.Send(0x2, "\xFF\xFE not text");
  client.Send(0x8, CloseStatus(1000));
  const WsFrame answer = client.NextData();
  EXPECT_EQ(answer.opcode, 0x8);
  EXPECT_EQ(answer.CloseCode(), 1000);
  EXPECT_TRUE(client.Raw().WaitEnded());
  EXPECT_NE(out.Take().find("parse error: parsing Message JSON: "), std::string::npos);
}

TEST_F(RobustnessFramesTest, VisitorFramesAboveTheirLimitEndWith1009) {
  // The announced length alone is refused: the relay reads no byte of it.
  WsClient announced(PublicPort());
  announced.SendFrame({.opcode = 0x1, .payload = "", .length = kMaxVisitorFrame + 1});
  WsFrame answer = announced.NextData();
  EXPECT_EQ(answer.opcode, 0x8);
  EXPECT_EQ(answer.CloseCode(), 1009);
  EXPECT_TRUE(announced.Raw().WaitEnded());

  // Fragments count together.
  WsClient fragmented(PublicPort());
  const std::string half(kMaxVisitorFrame / 2, 'x');
  fragmented.SendFrame({.opcode = 0x1, .payload = half, .fin = false});
  fragmented.SendFrame({.opcode = 0x0, .payload = half, .fin = false});
  fragmented.SendFrame({.opcode = 0x0, .payload = "", .length = 1});
  answer = fragmented.NextData();
  EXPECT_EQ(answer.opcode, 0x8);
  EXPECT_EQ(answer.CloseCode(), 1009);
  EXPECT_TRUE(fragmented.Raw().WaitEnded());
}

// Reading 16 MiB takes a sanitized build on a loaded machine longer than the
// short read deadline above: here the deadline is not what is tested.
class RobustnessBackendFramesTest : public RobustnessFramesTest {
 protected:
  RobustnessBackendFramesTest() { read_timeout_ = 60s; }
};

TEST_F(RobustnessBackendFramesTest, BackendFramesAboveSixteenMiBEndWith1009) {
  // A longer one announced ends the connection with 1009 before its bytes
  // come; one just within is read.
  CaptureStdout out;
  WsClient huge(InternalPort());
  huge.SendFrame({.opcode = 0x1, .payload = "{\"content\":", .length = 16 * kMiB + 1});
  WsFrame answer = huge.NextData();
  EXPECT_EQ(answer.opcode, 0x8);
  EXPECT_EQ(answer.CloseCode(), 1009);
  EXPECT_TRUE(huge.Raw().WaitEnded());
  WsClient backend(InternalPort());
  const std::string within = "{\"content\":\"\"}";
  backend.Send(0x1, std::string(16 * kMiB - within.size(), ' ') + within);
  EXPECT_TRUE(CloseNormally(backend));
  const std::string printed = out.Take();
  EXPECT_NE(printed.find("parse error: parsing Message: content is empty"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quorvel::testing
