// HTTP clients that take too long or send too much, on both listeners, with
// short bounds injected: they are let go without holding anything, while an
// upgraded WebSocket keeps only its channel's own timers.
#include <atomic>
#include <chrono>
#include <thread>

#include "relay_fixture.hpp"
#include "support/ws_client.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RobustnessHttpTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    config_.Http.HeaderTimeout = 400ms;
    config_.Http.IdleTimeout = 700ms;
    config_.Http.TransferTimeout = 500ms;
    config_.Timing.PingInterval = 100ms;
    config_.Timing.ReadTimeout = 1s;
    config_.Timing.WriteTimeout = 1s;
  }

  std::vector<uint16_t> Ports() const { return {PublicPort(), InternalPort()}; }
};

// Sends bytes one at a time, one every `pause`, until all are sent or the
// server has ended the connection.
class Trickle {
 public:
  Trickle(RawClient& client, std::string bytes, std::chrono::milliseconds pause)
      : thread_([&client, bytes = std::move(bytes), pause, this] {
          for (const char c : bytes) {
            if (stop_) return;
            client.Send(std::string_view(&c, 1));
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RobustnessHttpTest, HeaderSentAByteAtATimeIsCutOff) {
  StartServer();
  for (const uint16_t port : Ports()) {
    SCOPED_TRACE(port == PublicPort() ? "public" : "internal");
    RawClient client(port);
    const auto start = Clock::now();
    Trickle trickle(client, std::string(WsClient::kUpgrade), 50ms);
    EXPECT_TRUE(client.WaitEnded());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(client.ReadBytes(1), "") << "no answer to a header that never came whole";
  }
  // A header in a few pieces within the bound is served.
  RawClient client(PublicPort());
  for (std::string_view piece : {"GET /abc.txt HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
    client.Send(piece);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(client.Read().body, "abc");
}

TEST_F(RobustnessHttpTest, HeaderAboveSixteenKiBIsRefused) {
  StartServer();
  for (const uint16_t port : Ports()) {
    SCOPED_TRACE(port == PublicPort() ? "public" : "internal");
    const std::string filler = "X-Filler: " + std::string(kMaxRequestHeader, 'f') + "\r\n";
    const HttpResponse big = Exchange(port, "GET /abc.txt HTTP/1.1\r\nHost: x\r\n" + filler + "\r\n");
    EXPECT_EQ(big.status, 431);
    EXPECT_EQ(big.Header("Connection"), "close");
    const std::string fits = "X-Filler: " + std::string(kMaxRequestHeader - 100, 'f') + "\r\n";
    const HttpResponse ok = Exchange(port, "GET /abc.txt HTTP/1.1\r\nHost: x\r\n" + fits + "\r\n");
    EXPECT_EQ(ok.status, port == PublicPort() ? 200 : 404);
  }
}

TEST_F(RobustnessHttpTest, IdleKeptAliveConnectionsAreClosed) {
  StartServer();
  for (const uint16_t port : Ports()) {
    SCOPED_TRACE(port == PublicPort() ? "public" : "internal");
    RawClient client(port);
    // Each request starts the idle time anew: three requests 300 ms apart
    // outlast the idle time-out.
    for (int i = 0; i < 3; ++i) {
      client.Send("GET /abc.txt HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(client.Read().status, 0);
      std::this_thread::sleep_for(300ms);
    }
    const auto start = Clock::now();
    EXPECT_TRUE(client.WaitEnded());
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

TEST_F(RobustnessHttpTest, SlowBodiesAndAnswersNobodyReadsAreCutOff) {
  // An answer far larger than the socket buffers can hold.
  config_.CustomCSS = std::string(16 << 20, '*');
  StartServer();

  RawClient body(PublicPort());
  body.Send("POST /abc.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  Trickle trickle(body, std::string(100, 'b'), 50ms);
  auto start = Clock::now();
  EXPECT_TRUE(body.WaitEnded());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(body.ReadBytes(1), "");

  RawClient reader(PublicPort(), 4096);
  reader.Send("GET /css/style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  start = Clock::now();
  EXPECT_TRUE(reader.WaitEnded());
  EXPECT_LT(Clock::now() - start, 1s) << "the relay let go of the reader before it read on";
  EXPECT_LT(reader.ReadBytes(16 << 20).size(), size_t{16} << 20);
}

TEST_F(RobustnessHttpTest, UpgradedConnectionsKeepOnlyTheirChannelTimers) {
  StartServer();
  for (const uint16_t port : Ports()) {
    SCOPED_TRACE(port == PublicPort() ? "public" : "internal");
    WsClient client(port);
    ASSERT_EQ(client.Status(), 101);
    // Well past every HTTP bound, answering pings.
    const auto until = Clock::now() + 1200ms;
    while (Clock::now() < until) {
      const WsFrame ping = client.Next();
      ASSERT_EQ(ping.opcode, 0x9);
      client.Send(0xA, ping.payload);
    }
    client.Send(0x8, CloseStatus(1000));
    EXPECT_EQ(client.NextData().CloseCode(), 1000);
    EXPECT_TRUE(client.Raw().WaitEnded());
  }
}

}  // namespace
}  // namespace quorvel::testing
