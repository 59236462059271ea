// The database failing under a running relay: locked by another connection
// past the busy time-out, unable to grow. Messages are refused with errors on
// standard output, nothing is half-stored, the counters in memory stay as
// they were, a visitor whose message was not stored is told so with 1011,
// and the relay recovers once the cause is gone: a visitor that resumes and
// resends is stored under the numbers it was refused.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "support/db_fixture.hpp"
#include "server/store/db_conn.hpp"
#include "support/capture_stdout.hpp"
#include "test_visitor.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class FaultDbTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    config_.Timing.PingInterval = 10s;
    config_.Timing.ReadTimeout = 30s;
    StartServer();
    // The relay's 5 s busy time-out, shortened so that a lock outlasts it
    // quickly.
    OnDatabaseThread([](DbConn& conn) { sqlite3_busy_timeout(conn.Handle(), 200); });
    backend_ = std::make_unique<WsClient>(InternalPort());
    visitor_ = std::make_unique<TestVisitor>(PublicPort());
    ASSERT_TRUE(visitor_->Create());
    // The session's row is written after its answer; a fault before that
    // would leave the session unstored for good.
    int64_t sessions = 0;
    for (int i = 0; i < 500 && sessions == 0; ++i) {
      OnDatabaseThread([&sessions](DbConn& conn) {
        conn.Execute("SELECT count(*) FROM sessions", {}, [&sessions](const DbRow& row) {
          sessions = row.Int64(0);
          return std::nullopt;
        });
      });
      if (sessions == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sessions, 1);
  }

  void TearDown() override {
    if (backend_) {
      backend_->Send(0x8, CloseStatus(1000));
      backend_->NextData();
      backend_->Raw().WaitEnded();
    }
    ServerFixture::TearDown();
  }

  std::string DbPath() const { return db_dir_ / "quorvel.db"; }

  // Polls the captured standard output for a line; false after five
  // seconds.
  static bool Printed(const CaptureStdout& out, std::string_view line) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (out.Peek().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<WsClient> backend_;
  std::unique_ptr<TestVisitor> visitor_;
};

TEST_F(FaultDbTest, LockedPastTheBusyTimeoutRefusesThenRecovers) {
  CaptureStdout out;
  const std::string id = visitor_->SessionId();
  {
    RawDb locker(DbPath());
    locker.Exec("BEGIN EXCLUSIVE");
    backend_->Send(0x1, "{\"content\":\"reply while locked\",\"session_id\":\"" + id + "\"}");
    EXPECT_TRUE(Printed(out, "send error: database is locked"));
    visitor_->SendMessage("while locked");
    EXPECT_TRUE(Printed(out, "parse error: database is locked"));
    const WsFrame closed = visitor_->Ws().NextData();
    EXPECT_EQ(closed.opcode, 0x8);
    EXPECT_EQ(closed.CloseCode(), 1011);
    locker.Exec("ROLLBACK");
  }

  // Once the lock is gone everything flows, and the refused message and
  // reply left nothing behind: the resumed visitor's counters are those
  // before the fault.
  TestVisitor again(PublicPort());
  ASSERT_TRUE(again.Resume(id));
  EXPECT_EQ(again.SeqOut(), 0u);
  again.SendMessage("while locked");
  EXPECT_EQ(backend_->NextData().payload,
            "{\"content\":\"while locked\",\"metadata\":\"\",\"session_id\":\"" + id + "\"}");
  backend_->Send(0x1, "{\"content\":\"reply after\",\"session_id\":\"" + id + "\"}");
  EXPECT_EQ(again.Open(again.Ws().NextData().payload), "reply after");

  RawDb db(DbPath());
  EXPECT_EQ(db.Rows("SELECT content, seq_num, is_response FROM messages ORDER BY is_response"),
            (std::vector<std::string>{"while locked|1|0", "reply after|1|1"}));
  EXPECT_EQ(db.Rows("SELECT seq_in_max, seq_out FROM sessions"), std::vector<std::string>{"1|1"});
  const std::string printed = out.Take();
  if (HasFailure()) std::fputs(printed.c_str(), stderr);
}

TEST_F(FaultDbTest, UnableToGrowRefusesThenRecovers) {
  CaptureStdout out;
  const std::string id = visitor_->SessionId();
  // Not one page more than the file has now.
  OnDatabaseThread([](DbConn& conn) {
    int64_t pages = 0;
    conn.ExecuteOnce("PRAGMA page_count", {}, [&pages](const DbRow& row) {
      pages = row.Int64(0);
      return std::nullopt;
    });
    conn.ExecuteOnce("PRAGMA max_page_count = " + std::to_string(pages));
  });
  const std::string big(64 * 1024, 'b');
  backend_->Send(0x1, "{\"content\":\"" + big + "\",\"session_id\":\"" + id + "\"}");
  EXPECT_TRUE(Printed(out, "send error: database or disk is full"));
  visitor_->SendMessage(big);
  EXPECT_TRUE(Printed(out, "parse error: database or disk is full"));
  EXPECT_EQ(visitor_->Ws().NextData().CloseCode(), 1011);

  RawDb db(DbPath());
  EXPECT_EQ(db.Rows("SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(db.Rows("SELECT seq_in_max, seq_out FROM sessions"), std::vector<std::string>{"0|0"});
  db.Exec("PRAGMA integrity_check");

  OnDatabaseThread([](DbConn& conn) { conn.ExecuteOnce("PRAGMA max_page_count = 1000000"); });
  TestVisitor again(PublicPort());
  ASSERT_TRUE(again.Resume(id));
  again.SendMessage(big);
  EXPECT_EQ(backend_->NextData().payload,
            "{\"content\":\"" + big + "\",\"metadata\":\"\",\"session_id\":\"" + id + "\"}");
  backend_->Send(0x1, "{\"content\":\"" + big + "\",\"session_id\":\"" + id + "\"}");
  EXPECT_EQ(again.Open(again.Ws().NextData().payload), big);
  EXPECT_EQ(db.Rows("SELECT seq_num, is_response, length(content) FROM messages ORDER BY is_response"),
            (std::vector<std::string>{"1|0|65536", "1|1|65536"}));
  EXPECT_EQ(db.Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const std::string printed = out.Take();
  if (HasFailure()) std::fputs(printed.c_str(), stderr);
}

}  // namespace
}  // namespace quorvel::testing
