// One peer cannot hurt another: a visitor that never reads, a visitor that
// floods, a careless backend, hostile texts for the log, messages that could
// hide a history, refused writes. Each case shows the bound that holds.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/capture_stdout.hpp"
#include "support/db_fixture.hpp"
#include "test_visitor.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class HostilePeersTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The relay's own write time-out: a reply to anyone else that had to
    // wait for it would show.
    config_.Timing.WriteTimeout = 10s;
    config_.Timing.PingInterval = 30s;
    config_.Timing.ReadTimeout = 60s;
  }

  std::vector<CapturedRecord> Logged(std::string_view message) const {
    std::vector<CapturedRecord> found;
    for (auto& r : log_->Records()) {
      if (r.message == message) found.push_back(r);
    }
    return found;
  }

  std::vector<std::string> Rows(const std::string& sql) const { return RawDb(db_dir_ / "quorvel.db").Rows(sql); }

  static std::string Reply(const std::string& session_id, const std::string& content) {
    return "{\"content\":\"" + content + "\",\"session_id\":\"" + session_id + "\"}";
  }
};

TEST_F(HostilePeersTest, AVisitorThatNeverReadsHoldsUpNoOneElse) {
  StartServer();
  CaptureStdout out;
  WsClient backend(InternalPort());
  TestVisitor stalled(PublicPort(), 4096);
  TestVisitor other(PublicPort());
  ASSERT_TRUE(stalled.Create());
  ASSERT_TRUE(other.Create());

  // Far more than the stalled visitor's socket buffers and its queue hold,
  // then one reply for the other visitor.
  const std::string big(32 * 1024, 'r');
  for (int i = 0; i < 300; ++i) backend.Send(0x1, Reply(stalled.SessionId(), big));
  const auto sent = std::chrono::steady_clock::now();
  backend.Send(0x1, Reply(other.SessionId(), "for the other visitor"));

  const WsFrame reply = other.Ws().NextData();
  EXPECT_EQ(other.Open(reply.payload), "for the other visitor");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "the reply waited behind the stalled visitor";

  // The stalled visitor is let go at its queue's bound: out of the hub at
  // once, its socket closed within a second. Every reply is stored, for its
  // history when it comes back.
  ASSERT_TRUE(Eventually([&] { return !Logged("visitor not keeping up").empty(); }));
  EXPECT_EQ(Logged("visitor not keeping up").front().attrs.at("session_id"), stalled.SessionId());
  EXPECT_FALSE(Board().Routes(*ParseUuid(stalled.SessionId())));
  EXPECT_TRUE(stalled.Ws().Raw().WaitEnded());
  EXPECT_TRUE(Eventually([&] {
    return Rows("SELECT count(*) FROM messages WHERE session_id = '" + stalled.SessionId() + "'") ==
           std::vector<std::string>{"300"};
  }));
  EXPECT_EQ(out.Peek().find("send error: "), std::string::npos);
  const std::string printed = out.Take();
  if (HasFailure()) std::fputs(printed.c_str(), stderr);
}

TEST_F(HostilePeersTest, AHistoryOfLargeMessagesGoesOutAsTheVisitorReadsItAndSkipsABadRow) {
  StartServer();
  TestVisitor first(PublicPort());
  ASSERT_TRUE(first.Create());
  const std::string id = first.SessionId();
  WsClient backend(InternalPort());
  // Above the inline size of the history's query, and more in all than the
  // visitor's queue holds.
  const std::string big(300 * 1024, 'h');
  for (int i = 0; i < 6; ++i) {
    first.SendMessage(big + std::to_string(i));
    backend.NextData();
  }
  // A row that cannot be sealed again, as an older relay could store.
  RawDb(db_dir_ / "quorvel.db")
      .Exec("UPDATE messages SET content = '' WHERE seq_num = 3 AND session_id = '" + id + "'");

  TestVisitor again(PublicPort());
  ASSERT_TRUE(again.Resume(id));
  std::vector<std::string> replayed;
  for (int i = 0; i < 5; ++i) {
    const WsFrame frame = again.Ws().NextData();
    std::optional<std::string> text = again.Open(frame.payload);
    ASSERT_TRUE(text) << frame.opcode << " " << frame.payload.substr(0, 200);
    replayed.push_back(text->substr(big.size()));
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"0", "1", "3", "4", "5"}));
  const auto skipped = Logged("history message skipped");
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_EQ(skipped[0].attrs.at("error"), "encrypt/decrypt: Content cannot be empty");
}

TEST_F(HostilePeersTest, AnEmptyTextIsRefusedWhereItArrives) {
  StartServer();
  CaptureStdout out;
  TestVisitor visitor(PublicPort());
  ASSERT_TRUE(visitor.Create());
  visitor.SendMessage("");
  EXPECT_TRUE(Eventually([&] {
    return out.Peek().find("parse error: encrypt/decrypt: Content cannot be empty") != std::string::npos;
  }));
  // The number was not used up: the next message may carry it.
  visitor.Ws().Send(0x1, visitor.Sealed("after", 1));
  EXPECT_TRUE(Eventually([&] { return Rows("SELECT content, seq_num FROM messages") == std::vector<std::string>{"after|1"}; }));
}

// A refused write leaves the session in memory as it was: the visitor is told
// with 1011, resumes, and its next number is the one refused.
TEST_F(HostilePeersTest, AWriteTheDatabaseRefusesLeavesTheCountersAsTheyWere) {
  StartServer();
  CaptureStdout out;
  TestVisitor visitor(PublicPort());
  ASSERT_TRUE(visitor.Create());
  visitor.Ws().Send(0x1, visitor.Sealed("too high", uint64_t{1} << 63));
  const WsFrame closed = visitor.Ws().NextData();
  EXPECT_EQ(closed.CloseCode(), 1011);
  EXPECT_NE(out.Peek().find("parse error: uint64 values with high bit set are not supported"), std::string::npos);

  TestVisitor again(PublicPort());
  ASSERT_TRUE(again.Resume(visitor.SessionId()));
  again.SendMessage("fine");
  EXPECT_TRUE(Eventually([&] { return Rows("SELECT content, seq_num FROM messages") == std::vector<std::string>{"fine|1"}; }));
}

TEST_F(HostilePeersTest, LogsStayShort) {
  StartServer();
  TestVisitor visitor(PublicPort());
  // A long unknown command is logged cut, with its size.
  visitor.Ws().Send(0x1, "/" + std::string(100 * 1024, 'x'));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(visitor.Create());
  ASSERT_TRUE(Eventually([&] { return Logged("NEW SESSION CREATED").size() == 20; }));

  const auto unknown = Logged("Unknown command");
  ASSERT_EQ(unknown.size(), 1U);
  const std::string& command = unknown[0].attrs.at("command");
  EXPECT_EQ(command, std::string(kMaxLogValue, 'x') + "\xE2\x80\xA6[102400 bytes]");
  // Each handshake's logger carries one session id, the current one.
  for (const CapturedRecord& r : Logged("NEW SESSION CREATED")) {
    EXPECT_EQ(r.attrs.count("session_id"), 1U);
  }
  EXPECT_EQ(Logged("NEW SESSION CREATED").back().attrs.at("session_id"), visitor.SessionId());
}

// Each limit closes the visitor with 1008 and a warning naming it and the
// visitor's address; what was stored stays.
TEST_F(HostilePeersTest, AVisitorOverALimitIsClosedWithPolicyViolation) {
  config_.Limits.MaxSessionsPerConnection = 3;
  config_.Limits.FramesPerSecond = 1;
  config_.Limits.FrameBurst = 12;
  config_.Limits.MaxSessionBytesPerDay = 1000;
  StartServer();
  struct Case {
    const char* limit;
    std::function<void(TestVisitor&)> flood;
    std::string_view reason = "too many messages";
  };
  const Case cases[] = {
      {"sessions per connection",
       [](TestVisitor& v) {
         for (int i = 0; i < 3; ++i) v.Create();
         v.Ws().Send(0x1, "/create:one too many");
       },
       "too many sessions"},
      {"frames per second",
       [](TestVisitor& v) {
         v.Create();
         for (int i = 0; i < 12; ++i) v.SendMessage("m");
       }},
      // Frames that cost nothing to send count as much as messages.
      {"frames per second",
       [](TestVisitor& v) {
         v.Create();
         for (int i = 0; i < 12; ++i) v.Ws().Send(0x9, "ping");
       }},
      {"frames per second",
       [](TestVisitor& v) {
         v.Create();
         v.Ws().SendFrame({.opcode = 0x1, .payload = "/", .fin = false});
         for (int i = 0; i < 11; ++i) v.Ws().SendFrame({.opcode = 0x0, .payload = "", .fin = false});
         v.Ws().SendFrame({.opcode = 0x0, .payload = "create:"});
       }},
      {"bytes per session per day",
       [](TestVisitor& v) {
         v.Create();
         for (int i = 0; i < 3; ++i) v.SendMessage(std::string(400, 'b'));
       },
       "daily limit reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const size_t before = Logged("visitor over limit").size();
    TestVisitor visitor(PublicPort());
    c.flood(visitor);
    WsFrame frame = visitor.Ws().NextData();
    while (frame.opcode == 0x1 || frame.opcode == 0xA) frame = visitor.Ws().NextData();
    EXPECT_EQ(frame.opcode, 0x8);
    EXPECT_EQ(frame.CloseCode(), 1008);
    EXPECT_EQ(frame.payload.substr(2), c.reason);
    const auto over = Logged("visitor over limit");
    ASSERT_EQ(over.size(), before + 1);
    EXPECT_EQ(over.back().level, kLevelWarn);
    EXPECT_EQ(over.back().attrs.at("limit"), c.limit);
    EXPECT_EQ(over.back().attrs.count("remote_addr"), 1U);
  }
  // Two of the three 400-byte messages fit in the day's 1000 bytes.
  EXPECT_EQ(Rows("SELECT count(*) FROM messages WHERE length(content) = 400"), std::vector<std::string>{"2"});
}

// Over its frame budget a visitor is no longer read: it may go on sending
// pings as fast as it can, none is answered, and the relay lets go of it
// within a moment instead of serving its input at full speed.
TEST_F(HostilePeersTest, AVisitorOverItsFrameBudgetIsNoLongerRead) {
  config_.Limits.FramesPerSecond = 1;
  config_.Limits.FrameBurst = 20;
  StartServer();
  WsClient visitor(PublicPort());
  std::atomic<bool> sending = true;
  std::thread flood([&] {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += EncodeFrame({.opcode = 0x9, .payload = "ping"});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (::send(visitor.Raw().Fd(), batch.data(), batch.size(), MSG_NOSIGNAL) < 0) break;
    }
    sending = false;
  });
  int pongs = 0;
  WsFrame frame = visitor.Next();
  for (; frame.opcode == 0xA; frame = visitor.Next()) ++pongs;
  EXPECT_EQ(frame.opcode, 0x8);
  EXPECT_EQ(frame.CloseCode(), 1008);
  EXPECT_LE(pongs, 20);
  // The socket goes within a second or so of the close, however fast the
  // visitor sends.
  const auto closed = std::chrono::steady_clock::now();
  while (sending && std::chrono::steady_clock::now() - closed < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sending) << "the relay still takes the visitor's pings";
  flood.join();
  const auto over = Logged("visitor over limit");
  ASSERT_EQ(over.size(), 1U);
  EXPECT_EQ(over[0].attrs.at("limit"), "frames per second");
  EXPECT_TRUE(Logged("read error").empty());
}

// A visitor closed for one limit that goes on sending is not warned about
// twice: its frames past the budget end its reading, quietly.
TEST_F(HostilePeersTest, AVisitorClosedForALimitIsWarnedAboutOnce) {
  config_.Limits.MaxSessionsPerConnection = 1;
  config_.Limits.FramesPerSecond = 1;
  config_.Limits.FrameBurst = 20;
  StartServer();
  TestVisitor visitor(PublicPort());
  ASSERT_TRUE(visitor.Create());
  visitor.Ws().Send(0x1, "/create:one too many");
  for (int i = 0; i < 40; ++i) visitor.Ws().Send(0x9, "ping");
  WsFrame frame = visitor.Ws().NextData();
  while (frame.opcode == 0xA) frame = visitor.Ws().NextData();
  EXPECT_EQ(frame.CloseCode(), 1008);
  EXPECT_EQ(frame.payload.substr(2), "too many sessions");
  std::this_thread::sleep_for(200ms);
  const auto over = Logged("visitor over limit");
  ASSERT_EQ(over.size(), 1U);
  EXPECT_EQ(over[0].attrs.at("limit"), "sessions per connection");
}

// Every visitor's message is bounded, and so are all the messages still
// arriving together: a visitor whose next frame would take them beyond the
// bound is closed with 1013 (try again later), and what a message held is
// given back when it ends, whole or not.
TEST_F(HostilePeersTest, MessagesStillArrivingShareOneBoundAcrossVisitors) {
  config_.Limits.MaxUnfinishedBytes = 1 << 20;
  StartServer();
  CaptureStdout out;
  UnfinishedBytes& held = Board().UnfinishedVisitorBytes();
  const uint64_t kPart = 600 * 1024;

  auto first = std::make_unique<WsClient>(PublicPort());
  first->SendFrame({.opcode = 0x1, .payload = "0123456789", .length = kPart});
  ASSERT_TRUE(Eventually([&] { return held.Held() == kPart; }));

  WsClient refused(PublicPort());
  refused.SendFrame({.opcode = 0x1, .payload = "", .length = kPart});
  const WsFrame answer = refused.Next();
  EXPECT_EQ(answer.opcode, 0x8);
  EXPECT_EQ(answer.CloseCode(), 1013);
  EXPECT_TRUE(refused.Raw().WaitEnded());
  EXPECT_EQ(held.Held(), kPart);

  // What still fits is read, in fragments as well.
  WsClient fits(PublicPort());
  const std::string piece(100 * 1024, 'f');
  fits.SendFrame({.opcode = 0x1, .payload = piece, .fin = false});
  fits.SendFrame({.opcode = 0x0, .payload = piece, .fin = false});
  fits.SendFrame({.opcode = 0x0, .payload = piece});
  fits.Send(0x9, "read");
  EXPECT_EQ(fits.Next().payload, "read");
  EXPECT_EQ(held.Held(), kPart);

  // A visitor that vanishes midway gives its bytes back, and a message as
  // large as the whole bound then goes through.
  first->Raw().Reset();
  first.reset();
  ASSERT_TRUE(Eventually([&] { return held.Held() == 0; }));
  fits.Send(0x1, std::string((1 << 20) - 1, 'w'));
  fits.Send(0x9, "read again");
  EXPECT_EQ(fits.Next().payload, "read again");
  EXPECT_EQ(held.Held(), 0U);

  const auto errors = Logged("read error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].attrs.at("error"),
            "websocket: read: The WebSocket message exceeded the room shared by unfinished messages");
}

}  // namespace
}  // namespace quorvel::testing
