/*
 * Checks a message store through its coroutine interface: sessions, numbered visitor messages and
 * replies, delivery records, history, deletion and expiry, then the recovery of the PostgreSQL
 * pool after a server restart. The fixture opens a fresh store for each parameterised test, on a
 * new temporary directory or a new database of one server shared by the suite. Test bodies stay
 * synchronous: Await gives each operation its own event loop and blocks until it ends, while the
 * concurrency test calls Spawn directly to put many operations on one loop. Status results hold an
 * error when something failed, so EXPECT_FALSE on one means success.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "server/store/open_store.hpp"
#include "server/store/pg_store.hpp"
#include "support/db_fixture.hpp"
#include "support/pg_server.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;
using testing::PgServer;
using testing::StdoutCapture;
using testing::TempDir;

// The relay's storage operations, run against both stores: what holds for
// the SQLite file must hold for PostgreSQL.
enum class Kind { kSqlite, kPostgres };

class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Starting a server is costly, so one serves the whole suite; isolation comes from the separate
  // databases made in SetUp.
  static void SetUpTestSuite() { pg_ = new PgServer(); }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  // Runs before each test with standard output captured, and the capture ends when SetUp returns.
  // A failed ASSERT here makes GoogleTest skip the test body, so store_ is set whenever a body
  // runs.
  void SetUp() override {
    StdoutCapture quiet;
    if (GetParam() == Kind::kPostgres) {
      ASSERT_TRUE(pg_->Ok()) << pg_->Problem();
      // Each test on a database of its own.
      auto admin = PgConn::Open(pg_->Url());
      ASSERT_TRUE(admin.Ok()) << admin.Err().Text();
      // The counter is static and outlives the fixture object, so successive tests get t1, t2 and
      // so on, and CREATE DATABASE never meets a name used before on this server.
      const std::string name = "t" + std::to_string(++databases_);
      ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + name).Ok());
      url_ = pg_->Url(name);
    }
    // Both arguments are passed for either kind; only the PostgreSQL branch above has filled url_.
    auto store = OpenStore(dir_.File("quorvel.db"), url_);
    ASSERT_TRUE(store.Ok()) << store.Err().Text();
    store_ = *store;
  }

  // Runs the coroutine on a thread of its own loop and waits for its result.
  template <class T>
  static T Await(asio::awaitable<T> work) {
    // run() returns once the loop has no work left, so out is filled by then. If the coroutine
    // threw, run() throws instead and out is never dereferenced.
    asio::io_context io;
    std::optional<T> out;
    Spawn(io, std::move(work), out);
    io.run();
    return std::move(*out);
  }

  // Only starts the work; nothing happens until io runs. The caller must keep out alive until the
  // loop has finished, because the coroutine writes to it by reference.
  template <class T>
  static void Spawn(asio::io_context& io, asio::awaitable<T> work, std::optional<T>& out) {
    asio::co_spawn(
        io, [&out, work = std::move(work)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        [](std::exception_ptr e) {
          // Rethrowing in the completion handler carries the exception out of io.run(), so it
          // fails the test instead of leaving an empty slot.
          if (e) std::rethrow_exception(e);
        });
  }

  std::string NewSession() {
    SessionRow row{NewUuidV4().String(), system_clock::now(), 0, 0, "{}"};
    EXPECT_FALSE(Await(store_->CreateSession(row)));
    return row.Id;
  }

  // Each call makes a new id, so two messages with the same seq differ in id and can only be
  // matched by session and number. Replies are built with seq 0, since the store gives them their
  // number.
  static MessageRow Message(const std::string& session, uint64_t seq, std::string content, bool reply = false) {
    return MessageRow{NewUuidV4().String(), session, reply, std::move(content), system_clock::now(), seq, "m"};
  }

  static inline PgServer* pg_ = nullptr;
  static inline int databases_ = 0;
  TempDir dir_;
  std::string url_;
  std::shared_ptr<Store> store_;
};

TEST_P(StoreTest, SessionsRoundTripAndMissingOnesAreEmpty) {
  SessionRow row{NewUuidV4().String(), system_clock::now(), 0, 0, "{\"k\":1}"};
  ASSERT_FALSE(Await(store_->CreateSession(row)));
  auto found = Await(store_->FindSession(row.Id));
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Id, row.Id);
  EXPECT_EQ((*found)->Metadata, row.Metadata);
  // The store may round the time, so it is compared to within a millisecond.
  EXPECT_LT(std::chrono::abs((*found)->CreatedAt - row.CreatedAt), std::chrono::milliseconds(1));
  EXPECT_TRUE(Await(store_->CreateSession(row))) << "a second session with the same id";

  auto missing = Await(store_->FindSession(NewUuidV4().String()));
  ASSERT_TRUE(missing.Ok());
  EXPECT_FALSE(missing->has_value());
}

// A visitor number is stored once; a resend of it comes back with the
// stored seq_in_max; every visitor message waits for a backend until it is
// marked delivered.
TEST_P(StoreTest, VisitorMessagesAreStoredOnceAndWaitForABackend) {
  const std::string session = NewSession();
  MessageRow first = Message(session, 1, "hello");
  auto stored = Await(store_->StoreVisitorMessage(first));
  ASSERT_TRUE(stored.Ok()) << stored.Err().Text();
  // An empty optional means the message was newly stored; a value means the number was already
  // known.
  EXPECT_FALSE(stored->has_value());
  auto again = Await(store_->StoreVisitorMessage(Message(session, 1, "hello")));
  ASSERT_TRUE(again.Ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, 1u);
  ASSERT_TRUE(Await(store_->StoreVisitorMessage(Message(session, 2, "again"))).Ok());

  auto waiting = store_->WaitingNow();
  ASSERT_TRUE(waiting.Ok());
  EXPECT_EQ(waiting->Count, 2);
  // The position taken from WaitingNow is the upper end of the range, so the load covers the
  // messages counted just above.
  auto pending = Await(store_->LoadPendingDeliveries(0, waiting->LastPosition, 10));
  ASSERT_TRUE(pending.Ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].Row.Id, first.Id) << "oldest first";
  EXPECT_EQ((*pending)[0].Row.Content, "hello");
  store_->MarkDelivered(first.Id);
  // MarkDelivered returns nothing to await, so Drain comes before the count is read: two were
  // waiting, one is marked, one remains.
  store_->Drain();
  EXPECT_EQ(store_->WaitingNow()->Count, 1);

  // 2^63 is the first value that does not fit a signed 64-bit integer, whose maximum is 2^63 - 1.
  MessageRow high = Message(session, uint64_t{1} << 63, "x");
  auto refused = Await(store_->StoreVisitorMessage(high));
  ASSERT_FALSE(refused.Ok()) << "a number beyond 2^63";
  EXPECT_EQ(refused.Err().Text(), kHighBitRefused);

  const std::string gone = NewUuidV4().String();
  // For a visitor message an unknown session is an error; StoreReply reports the same case as a
  // success without a number.
  auto orphan = Await(store_->StoreVisitorMessage(Message(gone, 1, "x")));
  ASSERT_FALSE(orphan.Ok()) << "a message of no session is not stored";
  EXPECT_EQ(orphan.Err().Text(), "session " + gone + " was deleted");
}

// A stored message, visitor's or reply, is found by its id as it was
// stored (a reply with the number it was given); an unknown id is no row.
TEST_P(StoreTest, MessagesAreFoundByIdAsStored) {
  const std::string session = NewSession();
  MessageRow visitor = Message(session, 1, "from the visitor 'é\"");
  ASSERT_TRUE(Await(store_->StoreVisitorMessage(visitor)).Ok());
  MessageRow reply = Message(session, 0, "from the backend", true);
  ASSERT_TRUE(Await(store_->StoreReply(reply)).Ok());

  struct Case {
    const MessageRow& written;
    uint64_t number;
  };
  // Both expect 1: the visitor's number is the one it was sent with, and the reply, written with
  // 0, is the first in its session. The two directions are counted apart.
  for (const Case& c : {Case{visitor, 1}, Case{reply, 1}}) {
    auto found = Await(store_->FindMessage(c.written.Id));
    ASSERT_TRUE(found.Ok()) << found.Err().Text();
    ASSERT_TRUE(found->has_value()) << c.written.Content;
    const MessageRow& row = **found;
    EXPECT_EQ(row.Id, c.written.Id);
    EXPECT_EQ(row.SessionId, session);
    EXPECT_EQ(row.IsResponse, c.written.IsResponse);
    EXPECT_EQ(row.Content, c.written.Content);
    EXPECT_EQ(row.SeqNum, c.number);
    EXPECT_EQ(row.Metadata, "m");
    EXPECT_LT(std::chrono::abs(row.CreatedAt - c.written.CreatedAt), std::chrono::milliseconds(1));
  }

  auto missing = Await(store_->FindMessage(NewUuidV4().String()));
  ASSERT_TRUE(missing.Ok()) << missing.Err().Text();
  EXPECT_FALSE(missing->has_value());
}

// Replies taken at once from many coroutines get distinct numbers in one
// run with no gap, and of visitor messages sent at once with one number
// exactly one is stored: the counters move inside the statements that
// store.
TEST_P(StoreTest, CountersHoldUnderConcurrency) {
  const std::string session = NewSession();
  constexpr int kReplies = 64;
  constexpr int kResends = 16;
  asio::io_context io;
  // Three layers: the outer optional tells whether the coroutine finished, the Result whether the
  // store succeeded, and the inner optional holds the number.
  std::vector<std::optional<Result<std::optional<uint64_t>>>> numbers(kReplies);
  std::vector<std::optional<Result<std::optional<uint64_t>>>> resends(kResends);
  // Filled completely before the first Spawn, so no growth of the vector moves a row while an
  // operation is under way. Indexes 0 to 63 are replies, 64 to 79 the resends.
  std::vector<MessageRow> rows;
  for (int i = 0; i < kReplies; ++i) rows.push_back(Message(session, 0, "r" + std::to_string(i), true));
  for (int i = 0; i < kResends; ++i) rows.push_back(Message(session, 5, "again"));
  for (int i = 0; i < kReplies; ++i) Spawn(io, store_->StoreReply(rows[i]), numbers[i]);
  for (int i = 0; i < kResends; ++i) Spawn(io, store_->StoreVisitorMessage(rows[kReplies + i]), resends[i]);
  // Two threads run the same loop, so the coroutines can truly overlap. The join must come before
  // the slots are read.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  std::set<uint64_t> seen;
  for (auto& n : numbers) {
    ASSERT_TRUE(n.has_value());
    auto& number = *n;
    ASSERT_TRUE(number.Ok()) << number.Err().Text();
    ASSERT_TRUE(number->has_value());
    seen.insert(**number);
  }
  // 64 distinct values with minimum 1 and maximum 64 can only be 1 to 64 without a gap.
  ASSERT_EQ(seen.size(), size_t{kReplies});
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), uint64_t{kReplies});
  EXPECT_EQ((*Await(store_->FindSession(session)))->SeqOut, uint64_t{kReplies});
  int stored = 0;
  for (auto& r : resends) {
    ASSERT_TRUE(r.has_value() && r->Ok()) << (r ? r->Err().Text() : "not run");
    if (!(**r).has_value()) {
      ++stored;
    } else {
      // The 15 resends that lost the race get the number already stored.
      EXPECT_EQ(*(**r), 5u);
    }
  }
  EXPECT_EQ(stored, 1) << "one number, one message";
  EXPECT_EQ(store_->WaitingNow()->Count, 1);

  auto none = Await(store_->StoreReply(Message(NewUuidV4().String(), 0, "lost", true)));
  ASSERT_TRUE(none.Ok()) << none.Err().Text();
  EXPECT_FALSE(none->has_value()) << "no session, no number";
}

// The 30 newest, newest first; a content above the inline limit comes
// separately, and deleting the session takes its messages and their
// waiting records.
TEST_P(StoreTest, HistoryLeavesLargeContentsOutAndDeletionTakesEverything) {
  const std::string session = NewSession();
  const std::string large(5000, 'x');
  std::string large_id;
  for (uint64_t seq = 1; seq <= 35; ++seq) {
    MessageRow row = Message(session, seq, seq == 34 ? large : "m" + std::to_string(seq));
    // Spacing the times by seq milliseconds keeps them strictly increasing even when the clock
    // does not advance between two rounds.
    row.CreatedAt = system_clock::now() + std::chrono::milliseconds(seq);
    if (seq == 34) large_id = row.Id;
    ASSERT_TRUE(Await(store_->StoreVisitorMessage(row)).Ok());
  }
  auto history = Await(store_->LoadRecentMessages(session, 1024));
  ASSERT_TRUE(history.Ok()) << history.Err().Text();
  ASSERT_EQ(history->size(), size_t{kRecentMessages});
  EXPECT_EQ((*history)[0].Row.Content, "m35");
  EXPECT_EQ((*history)[0].Row.SeqNum, 35u);
  EXPECT_TRUE((*history)[0].ContentLoaded);
  // Message 34 is second newest. Its 5000 bytes exceed the limit of 1024, so the row is listed
  // without its content, which LoadMessageContent then fetches.
  EXPECT_EQ((*history)[1].Row.Id, large_id);
  EXPECT_FALSE((*history)[1].ContentLoaded);
  EXPECT_EQ((*Await(store_->LoadMessageContent(large_id))).value_or(""), large);

  auto deleted = Await(store_->DeleteSession(session));
  ASSERT_TRUE(deleted.Ok()) << deleted.Err().Text();
  // The result counts all deleted messages, including the five that the history of 30 did not
  // show.
  EXPECT_EQ(*deleted, 35);
  EXPECT_FALSE(Await(store_->FindSession(session))->has_value());
  EXPECT_FALSE(Await(store_->LoadMessageContent(large_id))->has_value());
  EXPECT_EQ(store_->WaitingNow()->Count, 0);
}

// The sweep deletes only sessions whose newest message is before the
// cutoff, page by page.
TEST_P(StoreTest, SweepDeletesOnlyIdleSessions) {
  const auto old = system_clock::now() - std::chrono::hours(24 * 10);
  std::vector<std::string> idle, active;
  for (int i = 0; i < 5; ++i) {
    // Every session is created ten days ago, so only the time of its message can tell idle from
    // active.
    SessionRow row{NewUuidV4().String(), old, 0, 0, ""};
    ASSERT_FALSE(Await(store_->CreateSession(row)));
    MessageRow message = Message(row.Id, 1, "old");
    message.CreatedAt = old;
    // Rounds 0, 2 and 4 get a fresh message and stay; 1 and 3 are idle, which gives the two
    // sessions and two messages expected below.
    if (i % 2 == 0) message.CreatedAt = system_clock::now();
    ASSERT_TRUE(Await(store_->StoreVisitorMessage(message)).Ok());
    (i % 2 == 0 ? active : idle).push_back(row.Id);
  }
  const auto cutoff = system_clock::now() - std::chrono::hours(24);
  int64_t sessions = 0, messages = 0;
  std::string after;
  int steps = 0;
  do {
    auto step = Await(store_->SweepExpired(cutoff, after, 2));
    ASSERT_TRUE(step.Ok()) << step.Err().Text();
    sessions += step->Sessions;
    messages += step->Messages;
    // LastId is the cursor for the next page; an empty one ends the loop.
    after = step->LastId;
    // Bounds the loop, so a cursor that never becomes empty fails the test instead of hanging it.
    ASSERT_LT(++steps, 10);
  } while (!after.empty());
  EXPECT_EQ(sessions, 2);
  EXPECT_EQ(messages, 2);
  for (const auto& id : idle) EXPECT_FALSE(Await(store_->FindSession(id))->has_value());
  for (const auto& id : active) EXPECT_TRUE(Await(store_->FindSession(id))->has_value());
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest, ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kSqlite ? "Sqlite" : "Postgres"; });

// A PostgreSQL restart: work fails at once while the server is away (no
// thread of the relay waits for it), and the pool connects again by itself.
TEST(PgStoreRestart, FailsWhileAwayAndRecoversByItself) {
  StdoutCapture quiet;
  // A server of its own, because this test stops it and the suite's shared one must keep running.
  PgServer pg;
  ASSERT_TRUE(pg.Ok()) << pg.Problem();
  auto store = PgStore::Open(pg.Url(), 2);
  ASSERT_TRUE(store.Ok()) << store.Err().Text();
  // Returns the probe's Status, so a false result means the server answered.
  auto probe = [&] {
    asio::io_context io;
    std::optional<Status> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await (*store)->Probe()); }, asio::detached);
    io.run();
    return *out;
  };
  EXPECT_FALSE(probe());
  pg.Stop();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe());
  // The pool was opened with size 2, hence two probes.
  EXPECT_TRUE(probe()) << "every connection of the pool notices";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_EQ(pg.Start(), "");
  bool recovered = false;
  // Up to 50 rounds with pauses of 100 ms, about five seconds plus the probes. A round counts only
  // when two probes in a row succeed.
  for (int i = 0; i < 50 && !recovered; ++i) {
    recovered = !probe() && !probe();
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered);
}

}  // namespace
}  // namespace quorvel
