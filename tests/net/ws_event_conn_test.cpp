// The WebSocket connection on its own, behind an echoing owner, through real
// sockets: each connection does what the WSBehavior it was made with says.
#include "server/net/ws_event_conn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "support/ws_client.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::CloseStatus;
using testing::EncodeFrame;
using testing::RawClient;
using testing::WsFrame;
using Clock = std::chrono::steady_clock;

// Sends every message back, and what the connection asks for before it;
// once reading has ended and nothing is left to send, closes.
class EchoOwner : public WSEventConn::Owner, public std::enable_shared_from_this<EchoOwner> {
 public:
  explicit EchoOwner(std::shared_ptr<WSEventConn> conn) : conn_(std::move(conn)) {}

  std::future<WSError> ReadEnd() { return ended_.get_future(); }

  void OnMessage(std::string text) override {
    out_.push_back(std::move(text));
    StartWriter();
    conn_->ResumeReading();
  }
  void OnReadEnd(WSError why) override {
    read_ended_ = true;
    ended_.set_value(std::move(why));
    StartWriter();
  }
  void OnWriteWanted() override { StartWriter(); }

 private:
  void StartWriter() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(conn_->get_executor(), Write(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> Write(std::shared_ptr<EchoOwner> self) {
    while (true) {
      if (auto control = self->conn_->TakeControlFrame()) {
        if (co_await self->conn_->WriteControl(*control) || control->last) break;
      } else if (!self->out_.empty()) {
        const std::string text = std::move(self->out_.front());
        self->out_.pop_front();
        if (co_await self->conn_->WriteMessage(text)) break;
      } else {
        if (self->read_ended_) self->conn_->Close();
        break;
      }
    }
    self->writing_ = false;
  }

  std::shared_ptr<WSEventConn> conn_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool read_ended_ = false;
  std::promise<WSError> ended_;
};

// One loop thread, and a listener whose connections behave as `behavior`.
class WSEventConnTest : public ::testing::Test {
 protected:
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A client connected to a fresh WSEventConn; its owner's read end comes
  // through `ended`.
  std::unique_ptr<RawClient> Connect(const WSBehavior& behavior, std::future<WSError>& ended) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    auto client = std::make_unique<RawClient>(acceptor.local_endpoint().port());
    asio::ip::tcp::socket socket = acceptor.accept();
    std::promise<std::future<WSError>> started;
    asio::post(io_, [&, socket = std::move(socket)]() mutable {
      auto conn = std::make_shared<WSEventConn>(std::move(socket), "peer", behavior, nullptr);
      auto owner = std::make_shared<EchoOwner>(conn);
      started.set_value(owner->ReadEnd());
      conn->StartReading(owner);
    });
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    ended = started.get_future().get();
    return client;
  }

  static WsFrame Next(RawClient& client) {
    const std::string head = client.ReadBytes(2);
    if (head.size() < 2) return {};
    uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
    if (length >= 126) {
      const std::string extended = client.ReadBytes(length == 126 ? 2 : 8);
      length = 0;
      for (const char c : extended) length = length << 8 | static_cast<uint8_t>(c);
    }
    return WsFrame{static_cast<uint8_t>(head[0]) & 0x0F, true, client.ReadBytes(length)};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(WSEventConnTest, PingsComeEveryIntervalAndOnlyPongsKeepThePeer) {
  // Loose enough for a loaded machine: a late pong must not drop the peer.
  const WSBehavior quick{.idle_timeout = 500ms, .ping_interval = 100ms};
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answering" : "silent");
    std::future<WSError> ended;
    auto client = Connect(quick, ended);
    const auto start = Clock::now();
    int pings = 0;
    // Data never moves the deadline; pongs do.
    while (Clock::now() - start < 1500ms) {
      client->Send(EncodeFrame({.opcode = 0x1, .payload = "hi"}));
      WsFrame f = Next(*client);
      for (; f.opcode == 0x9; f = Next(*client)) {
        ++pings;
        if (answer) client->Send(EncodeFrame({.opcode = 0xA, .payload = f.payload}));
      }
      if (f.opcode == -1) break;  // closed once reading timed out
      ASSERT_EQ(f.payload, "hi");
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(pings, 3);
    if (answer) {
      EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
      continue;
    }
    ASSERT_EQ(ended.wait_for(1s), std::future_status::ready);
    const WSError why = ended.get();
    EXPECT_EQ(why.kind, WSError::Kind::kTimedOut);
    EXPECT_NE(why.text.find(": i/o timeout"), std::string::npos) << why.text;
    EXPECT_LT(Clock::now() - start, 1200ms);
  }
}

TEST_F(WSEventConnTest, MessagesAreBoundedByTheBehavior) {
  for (const uint64_t bound : {10u, 200u}) {
    SCOPED_TRACE(bound);
    std::future<WSError> ended;
    auto client = Connect(WSBehavior{.max_message = bound}, ended);
    const std::string within(bound, 'x');
    client->Send(EncodeFrame({.opcode = 0x2, .payload = within}));
    EXPECT_EQ(Next(*client).payload, within);
    // Fragments count together.
    client->Send(EncodeFrame({.opcode = 0x1, .payload = within, .fin = false}));
    client->Send(EncodeFrame({.opcode = 0x0, .payload = "y"}));
    const WsFrame answer = Next(*client);
    EXPECT_EQ(answer.opcode, 0x8);
    EXPECT_EQ(answer.CloseCode(), WSClose::kTooBig);
    const WSError why = ended.get();
    EXPECT_EQ(why.kind, WSError::Kind::kViolation);
    EXPECT_EQ(why.close_code, WSClose::kTooBig);
    EXPECT_TRUE(client->WaitEnded());
  }
}

TEST_F(WSEventConnTest, APeersCloseIsEchoedWithItsStatusOrWithout) {
  struct Case {
    std::string sent;
    std::string answer;
    uint16_t code;
    bool quiet;
  } cases[] = {
      {CloseStatus(WSClose::kNormal), CloseStatus(WSClose::kNormal), WSClose::kNormal, true},
      {CloseStatus(WSClose::kGoingAway) + "bye", CloseStatus(WSClose::kGoingAway), WSClose::kGoingAway, true},
      {CloseStatus(4000), CloseStatus(4000), 4000, false},
      {"", "", WSClose::kNoStatus, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::future<WSError> ended;
    auto client = Connect(WSBehavior{}, ended);
    client->Send(EncodeFrame({.opcode = 0x8, .payload = c.sent}));
    const WsFrame answer = Next(*client);
    EXPECT_EQ(answer.opcode, 0x8);
    EXPECT_EQ(answer.payload, c.answer);
    EXPECT_TRUE(client->WaitEnded());
    const WSError why = ended.get();
    EXPECT_EQ(why.kind, WSError::Kind::kPeerClosed);
    EXPECT_EQ(why.close_code, c.code);
    EXPECT_EQ(why.QuietReadEnd(), c.quiet) << why.text;
  }
}

}  // namespace
}  // namespace quorvel
