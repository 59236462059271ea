// The timers and endings of WebSocket connections, with short timers
// injected: pings, the read deadline that only pongs move, and which
// endings are logged.
#include <chrono>
#include <thread>

#include "relay_fixture.hpp"
#include "support/capture_stdout.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Frame {
  int opcode = -1;  // -1: the connection ended
  std::string payload;
};

// A WebSocket client over a raw socket, so a test decides exactly what is
// answered and when.
class WsClient {
 public:
  explicit WsClient(uint16_t port) : raw_(port) {
    raw_.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    status_ = raw_.Read(true).status;
  }

  int Status() const { return status_; }

  // Client frames are masked; a zero key leaves the payload as it is.
  void Send(int opcode, std::string_view payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    frame += static_cast<char>(0x80 | payload.size());  // short payloads only
    frame.append(4, '\0');
    frame += payload;
    raw_.Send(frame);
  }

  Frame Next() {
    const std::string head = raw_.ReadBytes(2);
    if (head.size() < 2) return {};
    const size_t length = static_cast<uint8_t>(head[1]) & 0x7F;  // the server's control frames are short
    return Frame{static_cast<uint8_t>(head[0]) & 0x0F, raw_.ReadBytes(length)};
  }

 private:
  RawClient raw_;
  int status_ = 0;
};

class ChannelTimingTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    config_.Timing.PingInterval = 100ms;
    config_.Timing.ReadTimeout = 400ms;
    config_.Timing.WriteTimeout = 1s;
    StartServer();
  }

  // Waits until the server ends the connection; counts the pings meanwhile.
  static int PingsUntilClosed(WsClient& client, bool answer) {
    int pings = 0;
    for (Frame f = client.Next(); f.opcode != -1; f = client.Next()) {
      if (f.opcode != 0x9) continue;
      ++pings;
      if (answer) client.Send(0xA, f.payload);
    }
    return pings;
  }

  std::vector<CapturedRecord> Errors() const {
    std::vector<CapturedRecord> errors;
    for (auto& r : log_->Records()) {
      if (r.level == kLevelError) errors.push_back(r);
    }
    return errors;
  }
};

TEST_F(ChannelTimingTest, PongsKeepAVisitorAndOnlyPongs) {
  WsClient answering(PublicPort());
  WsClient silent(PublicPort());
  WsClient chatty(PublicPort());
  ASSERT_EQ(answering.Status(), 101);
  std::thread answer([&] { PingsUntilClosed(answering, true); });

  std::thread chatter([&] {
    // Frames without pongs do not move the deadline.
    for (int i = 0; i < 10; ++i) {
      chatty.Send(0x1, "/noop");
      std::this_thread::sleep_for(60ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_GE(PingsUntilClosed(silent, false), 2);
  EXPECT_LT(Clock::now() - start, 2s);
  PingsUntilClosed(chatty, false);
  chatter.join();
  EXPECT_GE(Clock::now() - start, 350ms);

  // The answering client outlives several read time-outs; closing it
  // normally logs nothing.
  std::this_thread::sleep_for(1200ms - (Clock::now() - start));
  answering.Send(0x8, std::string("\x03\xE8", 2));
  answer.join();

  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.message, "read error");
    EXPECT_NE(e.attrs.at("error").find("i/o timeout"), std::string::npos) << e.attrs.at("error");
    EXPECT_EQ(e.attrs.at("websocket"), "web");
  }
}

TEST_F(ChannelTimingTest, WhichEndingsAreLogged) {
  struct Case {
    const char* name;
    std::string close_payload;  // empty: a close frame without status
    std::string answer;         // the close frame the relay sends back
    bool drop;                  // no close frame: the TCP connection just goes
    const char* logged;         // "" when the ending is quiet
  } cases[] = {
      {"normal closure", std::string("\x03\xE8", 2), std::string("\x03\xE8", 2), false, ""},
      {"going away", std::string("\x03\xE9", 2), std::string("\x03\xE9", 2), false, ""},
      {"protocol error", std::string("\x03\xEA", 2), std::string("\x03\xEA", 2), false, "websocket: close 1002"},
      // RFC 6455 5.5.1: echoed without a status.
      {"no status", "", "", false, "websocket: close 1005 (no status)"},
      {"dropped connection", "", "", true, "websocket: read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Errors().size();
    {
      WsClient client(PublicPort());
      ASSERT_EQ(client.Status(), 101);
      if (!c.drop) {
        client.Send(0x8, c.close_payload);
        Frame echo = client.Next();
        EXPECT_EQ(echo.opcode, 0x8);
        EXPECT_EQ(echo.payload, c.answer);
      }
    }
    std::this_thread::sleep_for(150ms);
    const auto errors = Errors();
    if (*c.logged == '\0') {
      EXPECT_EQ(errors.size(), before);
      continue;
    }
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back().message, "read error");
    EXPECT_NE(errors.back().attrs.at("error").find(c.logged), std::string::npos) << errors.back().attrs.at("error");
  }
}

TEST_F(ChannelTimingTest, BackendEndingsArePlainLines) {
  CaptureStdout out;
  {
    WsClient normal(InternalPort());
    normal.Send(0x8, std::string("\x03\xE8", 2));
    normal.Next();
    WsClient silent(InternalPort());
    EXPECT_GE(PingsUntilClosed(silent, false), 2);
  }
  std::this_thread::sleep_for(100ms);
  const std::string printed = out.Take();
  EXPECT_EQ(printed.find("read error: websocket: close 1000"), std::string::npos) << printed;
  EXPECT_NE(printed.find("read error: read tcp 127.0.0.1:"), std::string::npos) << printed;
  EXPECT_NE(printed.find(": i/o timeout\n"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quorvel::testing
