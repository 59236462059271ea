// Peers that stop reading or vanish: a visitor whose socket fills, a visitor
// and a backend that disappear without a close frame, mid-frame. Each is let
// go within its timers, nothing else waits on it, and what was stored stays.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/capture_stdout.hpp"
#include "test_visitor.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class RobustnessPeersTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    config_.Timing.PingInterval = 10s;
    config_.Timing.ReadTimeout = 30s;
    config_.Timing.WriteTimeout = 500ms;
    StartServer();
  }

  bool Registered(const std::string& session_id) {
    Result<Uuid> id = ParseUuid(session_id);
    return id && Board().Routes(*id);
  }

  std::vector<CapturedRecord> Logged(std::string_view message) const {
    std::vector<CapturedRecord> found;
    for (auto& r : log_->Records()) {
      if (r.message == message) found.push_back(r);
    }
    return found;
  }

  // Rows of the messages table (those that match `where`), read through a
  // connection of the test's own.
  int64_t StoredMessages(const std::string& where = "1") const {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2((db_dir_ / "quorvel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_exec(
          db, ("SELECT count(*) FROM messages WHERE " + where).c_str(),
          [](void* out, int, char** values, char**) {
            *static_cast<int64_t*>(out) = std::stoll(values[0]);
            return 0;
          },
          &count, nullptr);
    }
    sqlite3_close(db);
    return count;
  }

  static std::string Reply(const std::string& session_id, const std::string& content) {
    return "{\"content\":\"" + content + "\",\"session_id\":\"" + session_id + "\"}";
  }

  static bool CloseNormally(WsClient& client) {
    client.Send(0x8, CloseStatus(1000));
    return client.NextData().CloseCode() == 1000 && client.Raw().WaitEnded();
  }
};

TEST_F(RobustnessPeersTest, AVisitorThatVanishesMidFrameLeavesNothingBehind) {
  CaptureStdout out;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const size_t before = Logged("read error").size();
    TestVisitor visitor(PublicPort());
    ASSERT_TRUE(visitor.Create());
    const std::string id = visitor.SessionId();
    const std::string frame = visitor.Sealed("never finished", 1);
    visitor.Ws().SendFrame({.opcode = 0x1, .payload = frame.substr(0, 10), .length = frame.size()});
    if (reset) {
      visitor.Ws().Raw().Reset();
    } else {
      ::shutdown(visitor.Ws().Raw().Fd(), SHUT_RDWR);
    }
    EXPECT_TRUE(Eventually([&] { return Logged("read error").size() == before + 1; }));
    EXPECT_TRUE(Eventually([&] { return !Registered(id); }));

    // Nothing of the unfinished frame is stored; a reply that comes after
    // the visitor has gone is kept for its next visit.
    WsClient backend(InternalPort());
    backend.Send(0x1, Reply(id, "anyone there?"));
    EXPECT_TRUE(CloseNormally(backend));
    EXPECT_EQ(StoredMessages("is_response = 0"), 0);
    EXPECT_TRUE(Eventually([&] { return StoredMessages("session_id = '" + id + "' AND is_response = 1") == 1; }));
  }
  const std::string printed = out.Take();
  if (HasFailure()) std::fputs(printed.c_str(), stderr);
  EXPECT_EQ(Logged("reply stored for later").size(), 2U);
}

TEST_F(RobustnessPeersTest, ABackendThatVanishesMidStreamLosesNothingStillQueued) {
  CaptureStdout out;
  TestVisitor visitor(PublicPort());
  ASSERT_TRUE(visitor.Create());
  {
    WsClient first(InternalPort());
    for (int i = 1; i <= 3; ++i) visitor.SendMessage("message " + std::to_string(i));
    for (int i = 1; i <= 3; ++i) {
      EXPECT_NE(first.NextData().payload.find("message " + std::to_string(i)), std::string::npos);
    }
    // Half a reply, then gone.
    first.SendFrame({.opcode = 0x1, .payload = "{\"content\":", .length = 200});
    first.Raw().Reset();
  }
  // Stored and queued while no backend is there.
  for (int i = 4; i <= 8; ++i) visitor.SendMessage("message " + std::to_string(i));
  EXPECT_TRUE(Eventually([&] { return StoredMessages() == 8; })) << "messages wait for a backend in the relay, not in the visitor";

  // A message the vanished backend took but could not write goes back to the
  // end of the queue, so the order may change; none is lost.
  WsClient second(InternalPort());
  std::set<std::string> received;
  for (int i = 4; i <= 8; ++i) {
    const std::string payload = second.NextData().payload;
    const size_t at = payload.find("\"message ");
    ASSERT_NE(at, std::string::npos) << payload;
    received.insert(payload.substr(at + 1, payload.find('"', at + 1) - at - 1));
  }
  EXPECT_EQ(received, (std::set<std::string>{"message 4", "message 5", "message 6", "message 7", "message 8"}));
  // The new backend answers, and the visitor gets it.
  second.Send(0x1, Reply(visitor.SessionId(), "welcome back"));
  EXPECT_EQ(visitor.Open(visitor.Ws().NextData().payload), "welcome back");
  EXPECT_TRUE(CloseNormally(second));
  EXPECT_EQ(StoredMessages(), 9);

  const std::string printed = out.Take();
  if (HasFailure()) std::fputs(printed.c_str(), stderr);
  EXPECT_NE(printed.find("read error: "), std::string::npos) << printed;
}

}  // namespace
}  // namespace quorvel::testing
