// The closing handshake on both channels: a close frame is answered, and the
// connection is over as soon as it is, whatever the peer does with its
// socket afterwards.
#include <chrono>
#include <thread>

#include "support/capture_stdout.hpp"
#include "test_visitor.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class CloseHandshakeTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Far beyond the test's waits: nothing here may end through a ping.
    config_.Timing.PingInterval = 30s;
    config_.Timing.ReadTimeout = 60s;
    StartServer();
  }

  std::vector<CapturedRecord> Logged(std::string_view message) const {
    std::vector<CapturedRecord> found;
    for (auto& r : log_->Records()) {
      if (r.message == message) found.push_back(r);
    }
    return found;
  }

  static std::string Reply(const std::string& session_id) {
    return "{\"content\":\"too late\",\"session_id\":\"" + session_id + "\"}";
  }
};

// The visitor closes and then keeps its TCP connection open: the relay
// answers, closes TCP itself, and the session has no live connection from
// then on: a reply is stored for the visitor's next visit.
TEST_F(CloseHandshakeTest, AVisitorsCloseEndsItsConnectionAtOnce) {
  struct Case {
    int code;
    bool logged;  // "read error" for codes other than 1000 and 1001
  };
  WsClient backend(InternalPort());
  ASSERT_EQ(backend.Status(), 101);
  for (const Case c : {Case{1000, false}, Case{1001, false}, Case{4000, true}}) {
    SCOPED_TRACE(c.code);
    CaptureStdout out;
    const size_t errors_before = Logged("read error").size();
    TestVisitor visitor(PublicPort());
    ASSERT_TRUE(visitor.Create());

    const auto start = std::chrono::steady_clock::now();
    visitor.Ws().Send(0x8, CloseStatus(c.code));
    const WsFrame answer = visitor.Ws().NextData();
    EXPECT_EQ(answer.opcode, 0x8);
    EXPECT_EQ(answer.CloseCode(), c.code);
    EXPECT_TRUE(visitor.Ws().Raw().WaitEnded());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    EXPECT_TRUE(Eventually([&] { return !Board().Routes(*ParseUuid(visitor.SessionId())); }));
    const size_t stored_before = Logged("reply stored for later").size();
    backend.Send(0x1, Reply(visitor.SessionId()));
    EXPECT_TRUE(Eventually([&] { return Logged("reply stored for later").size() == stored_before + 1; }))
        << out.Peek();
    EXPECT_EQ(Logged("reply stored for later").back().attrs.at("session_id"), visitor.SessionId());

    const auto errors = Logged("read error");
    ASSERT_EQ(errors.size(), errors_before + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_EQ(errors.back().attrs.at("error"), "websocket: close 4000");
    }
  }
}

// RFC 6455 5.5.1: a close without a status is echoed without one (the
// visitor channel's endings are in channel_timing_test.cpp).
TEST_F(CloseHandshakeTest, ABackendsCloseWithoutStatusIsAnsweredWithoutStatus) {
  CaptureStdout out;
  WsClient backend(InternalPort());
  ASSERT_EQ(backend.Status(), 101);
  backend.Send(0x8, "");
  const WsFrame answer = backend.NextData();
  EXPECT_EQ(answer.opcode, 0x8);
  EXPECT_EQ(answer.payload, "");
  EXPECT_TRUE(backend.Raw().WaitEnded());
  // 1005 is not a normal end.
  EXPECT_TRUE(Eventually([&] { return out.Peek().find("read error: websocket: close 1005") != std::string::npos; }));
}

}  // namespace
}  // namespace quorvel::testing
