#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "server/store/database_run.hpp"
#include "server/store/db_rows.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using testing::RawDb;
using testing::StdoutCapture;
using testing::TempDir;

std::string Id(int kind, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8%03d-%012d", kind, i);
  return buf;
}

class DbRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StdoutCapture quiet;
    auto db = Database::Connect(dir_.File("quorvel.db"));
    ASSERT_TRUE(db.Ok()) << db.Err().Text();
    db_ = *db;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

// Many coroutines on a two-thread pool store messages at once: every
// transaction lands whole, each piece of work runs on the one database
// thread, and each coroutine resumes on its own executor.
TEST_F(DbRunTest, ConcurrentTransactionsFromManyCoroutines) {
  constexpr int kSessions = 8;
  constexpr int kMessagesEach = 25;
  asio::io_context io;
  std::mutex mu;
  std::set<std::thread::id> db_threads;
  std::atomic<int> resumed_elsewhere{0};
  std::atomic<int> failures{0};

  for (int s = 0; s < kSessions; ++s) {
    asio::co_spawn(
        io,
        [&, s]() -> asio::awaitable<void> {
          const std::string session = Id(1, s);
          Status created = co_await db_->Run([&](DbConn& conn) {
            return InsertSession(conn, SessionRow{session, std::chrono::system_clock::now(), 0, 0, ""});
          });
          if (created) ++failures;
          for (int m = 1; m <= kMessagesEach; ++m) {
            Status st = co_await db_->Run([&](DbConn& conn) {
              {
                std::lock_guard lock(mu);
                db_threads.insert(std::this_thread::get_id());
              }
              auto stored = StoreVisitorMessage(conn, MessageRow{Id(2, s * 1000 + m), session, false, "hi",
                                                                 std::chrono::system_clock::now(),
                                                                 static_cast<uint64_t>(m), ""});
              return stored && !stored->has_value() ? Status() : Status(Error("not stored"));
            });
            if (st) ++failures;
            if (!io.get_executor().running_in_this_thread()) ++resumed_elsewhere;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  std::set<std::thread::id> io_threads;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) {
    io_threads.insert(t.get_id());
    t.join();
  }

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(resumed_elsewhere, 0);
  ASSERT_EQ(db_threads.size(), 1u);
  EXPECT_EQ(io_threads.count(*db_threads.begin()), 0u);
  RawDb raw(dir_.File("quorvel.db"));
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM messages"),
            (std::vector<std::string>{std::to_string(kSessions * kMessagesEach)}));
  EXPECT_EQ(raw.Rows("SELECT DISTINCT seq_in_max FROM sessions"),
            (std::vector<std::string>{std::to_string(kMessagesEach)}));
}

TEST_F(DbRunTest, ExceptionsAndResultsComeBackToTheCoroutine) {
  asio::io_context io;
  std::string caught;
  std::optional<SessionRow> missing = SessionRow{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await db_->Run([](DbConn&) { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        StdoutCapture quiet;
        auto found = co_await db_->Run([](DbConn& conn) { return FindSession(conn, Id(3, 1)); });
        if (found) missing = *found;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "boom");
  EXPECT_FALSE(missing.has_value());
}

// A piece of database work that blocks does not hold up the I/O thread: the
// work below waits for a step that it queues on the single I/O thread itself.
TEST_F(DbRunTest, BlockingWorkLeavesTheIoThreadFree) {
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future();
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        finished = co_await db_->Run([&](DbConn&) {
          asio::post(io, [&] { release.set_value(); });
          return released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        });
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Work that queues up while the database thread is busy is committed
// together; each piece keeps its own transaction as a savepoint, so the one
// that fails rolls back alone and the others are stored.
TEST_F(DbRunTest, GroupCommitRollsBackOnlyTheFailedPiece) {
  constexpr int kPieces = 20;
  constexpr int kFailing = 7;
  const std::string sid = Id(1, 1);
  asio::io_context io;
  std::vector<Result<std::optional<uint64_t>>> outcomes(kPieces, std::optional<uint64_t>());
  std::atomic<int> queued{0};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await db_->Run([&](DbConn& conn) {
          InsertSession(conn, SessionRow{sid, std::chrono::system_clock::now(), 0, 0, ""});
        });
        // Keeps the database thread busy until the pieces have queued up
        // behind it: each is handed over just after it counts itself.
        asio::co_spawn(io, db_->Run([&](DbConn&) {
          while (queued < kPieces) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }), asio::detached);
        for (int i = 0; i < kPieces; ++i) {
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                auto piece = db_->Run([&, i](DbConn& conn) {
                  // The failing piece raises seq_in_max, then meets the id
                  // of the first piece's message.
                  MessageRow row{Id(2, i == kFailing ? 0 : i), sid, false, "m", std::chrono::system_clock::now(),
                                 static_cast<uint64_t>(i + 1), ""};
                  return StoreVisitorMessage(conn, row);
                });
                ++queued;
                outcomes[static_cast<size_t>(i)] = co_await std::move(piece);
              },
              asio::detached);
        }
      },
      asio::detached);
  {
    StdoutCapture quiet;
    io.run();
  }
  for (int i = 0; i < kPieces; ++i) {
    const auto& outcome = outcomes[static_cast<size_t>(i)];
    if (i == kFailing) {
      ASSERT_FALSE(outcome.Ok());
      EXPECT_EQ(outcome.Err().Text(), "UNIQUE constraint failed: messages.id");
    } else {
      ASSERT_TRUE(outcome.Ok()) << i << ": " << outcome.Err().Text();
      EXPECT_FALSE(outcome->has_value()) << i << " stored before";
    }
  }
  RawDb raw(dir_.File("quorvel.db"));
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM messages"), std::vector<std::string>{std::to_string(kPieces - 1)});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM messages WHERE seq_num = " + std::to_string(kFailing + 1)),
            std::vector<std::string>{"0"});
  EXPECT_EQ(raw.Rows("SELECT count(*) FROM pending_deliveries"), std::vector<std::string>{std::to_string(kPieces - 1)});
  EXPECT_EQ(raw.Rows("SELECT seq_in_max FROM sessions"), std::vector<std::string>{std::to_string(kPieces)});
}

}  // namespace
}  // namespace quorvel
