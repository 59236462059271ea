/*
 * Tests the row functions for sessions, messages and pending deliveries directly on PostgreSQL
 * connections, without a store above them. The server and its migrated schema are shared by the
 * suite, and each test gets a connection of its own plus new sessions with random ids. Tests that
 * imitate several relays open a connection for each of them, since the guarantees under test are
 * those between connections. Rows outlive a test, so the one that reads the whole delivery queue
 * empties it first.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "server/store/pg_rows.hpp"
#include "server/store/pg_schema.hpp"
#include "support/pg_server.hpp"

namespace quorvel {
namespace {

using testing::PgServer;

class PgRowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PgServer();
    // Returns quietly when the server is not up, because SetUp then reports the problem for each
    // test.
    if (!server_->Ok()) return;
    auto conn = PgConn::Open(server_->Url());
    if (conn) MigratePgSchema(**conn);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Ok()) << server_->Problem();
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
  }

  static std::unique_ptr<PgConn> Connect() {
    auto conn = PgConn::Open(server_->Url());
    return conn.Ok() ? std::move(*conn) : nullptr;
  }

  // Stores a new session with both counters at zero, so the first reply number handed out for it
  // is 1.
  SessionRow NewSession() {
    SessionRow s{NewUuidV4().String(), std::chrono::system_clock::now(), 0, 0, "m"};
    EXPECT_EQ(PgInsertSession(*conn_, s), std::nullopt);
    return s;
  }

  // Message ids are random and the caller picks the sequence number. The returned row is the one
  // that was written, so tests can compare against it.
  MessageRow NewMessage(const SessionRow& s, uint64_t seq, bool reply, std::string content) {
    MessageRow m{NewUuidV4().String(), s.Id, reply, std::move(content), std::chrono::system_clock::now(), seq, ""};
    EXPECT_EQ(PgInsertMessage(*conn_, m), std::nullopt);
    return m;
  }

  static PgServer* server_;
  std::unique_ptr<PgConn> conn_;
};

PgServer* PgRowsTest::server_ = nullptr;

// A session and its messages read back as written (times to the
// microsecond), the history newest first, and a counter beyond bigint
// refused with the same text as on SQLite.
TEST_F(PgRowsTest, RowsReadBackAsWritten) {
  const SessionRow s = NewSession();
  auto found = PgFindSession(*conn_, s.Id);
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Id, s.Id);
  EXPECT_EQ((*found)->Metadata, "m");
  // PostgreSQL keeps timestamps to the microsecond while system_clock may be finer, so both sides
  // are cut down before comparing: .123456789 s and .123456 s count as equal.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>((*found)->CreatedAt),
            std::chrono::floor<std::chrono::microseconds>(s.CreatedAt));
  // An unknown id is not an error: the result is Ok and holds an empty optional.
  EXPECT_FALSE(PgFindSession(*conn_, NewUuidV4().String())->has_value());

  std::vector<std::string> written;
  // Odd numbers are visitor messages and even ones replies. The quotes and the accented letter in
  // the text check that content passes through unchanged.
  for (int i = 1; i <= 35; ++i) written.push_back(NewMessage(s, static_cast<uint64_t>(i), i % 2 == 0, "text " + std::to_string(i) + " 'é\"").Content);
  auto recent = PgLoadRecentMessages(*conn_, s.Id);
  ASSERT_TRUE(recent.Ok()) << recent.Err().Text();
  ASSERT_EQ(recent->size(), size_t{kRecentMessages});
  EXPECT_EQ(recent->front().Content, written.back());
  EXPECT_EQ(recent->front().SeqNum, 35u);
  EXPECT_FALSE(recent->front().IsResponse);
  EXPECT_TRUE((*recent)[1].IsResponse);
  // The list runs from message 35 down to message 6, which is written[5]; that makes 30 entries,
  // and the five oldest are left out.
  EXPECT_EQ(recent->back().Content, written[5]);

  // 2^63 is one more than the largest bigint, 9223372036854775807, so it is the smallest counter
  // that does not fit.
  MessageRow huge{NewUuidV4().String(), s.Id, false, "x", std::chrono::system_clock::now(), uint64_t{1} << 63, ""};
  Status refused = PgInsertMessage(*conn_, huge);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Text(), kHighBitRefused);
}

// Relays serving one session at once: every reply number is taken once,
// and of two raises to the same visitor number exactly one stores it.
TEST_F(PgRowsTest, CountersHoldWhenRelaysServeOneSessionAtOnce) {
  const SessionRow s = NewSession();
  constexpr int kRelays = 4;
  constexpr int kEach = 50;
  std::vector<std::vector<uint64_t>> taken(kRelays);
  std::vector<int> raised(kRelays, 0);
  std::vector<std::thread> relays;
  for (int i = 0; i < kRelays; ++i) {
    relays.emplace_back([&, i] {
      auto conn = Connect();
      // An ASSERT inside the lambda ends only this thread's work. The totals checked after the
      // join would then come out too low.
      ASSERT_NE(conn, nullptr);
      for (int n = 0; n < kEach; ++n) {
        auto next = PgNextSessionSeqOut(*conn, s.Id);
        ASSERT_TRUE(next.Ok()) << next.Err().Text();
        // The first dereference opens the Result, the second the optional that would be empty for
        // an unknown session.
        taken[i].push_back(**next);
        // All four relays try 1 to 50 in order, and a raise wins only if it lifts the stored
        // maximum. A relay that falls behind and offers 3 when the maximum is already 5 gets
        // false.
        auto won = PgRaiseSessionSeqInMax(*conn, s.Id, static_cast<uint64_t>(n + 1));
        ASSERT_TRUE(won.Ok()) << won.Err().Text();
        raised[i] += *won ? 1 : 0;
      }
    });
  }
  for (auto& t : relays) t.join();
  std::set<uint64_t> all;
  for (const auto& t : taken) all.insert(t.begin(), t.end());
  // 200 distinct numbers with 1 as the lowest and 200 as the highest leave room for neither a gap
  // nor a duplicate.
  EXPECT_EQ(all.size(), size_t{kRelays * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kRelays * kEach});
  int raises = 0;
  for (int r : raised) raises += r;
  // No number can be skipped, because a relay offers n + 1 only after offering n. Each of the 50
  // numbers is thus won exactly once, whichever relay gets there first.
  EXPECT_EQ(raises, kEach) << "each visitor number stored once";
  EXPECT_FALSE(PgNextSessionSeqOut(*conn_, NewUuidV4().String())->has_value());
}

// Relays claiming waiting messages each get different ones, oldest first;
// what a relay claimed stays its own while its lease runs, and goes to the
// others when the lease runs out (a relay that died) or is released (a relay
// that shuts down).
TEST_F(PgRowsTest, WaitingMessagesAreClaimedOnceAndLeftForOthersWhenALeaseEnds) {
  // Claims take waiting messages of any session, so entries left by another test would mix with
  // the six added here.
  ASSERT_TRUE(conn_->Exec("DELETE FROM pending_deliveries").Ok());
  const SessionRow s = NewSession();
  std::vector<std::string> ids;
  for (int i = 1; i <= 6; ++i) {
    ids.push_back(NewMessage(s, static_cast<uint64_t>(i), false, "m" + std::to_string(i)).Id);
    ASSERT_EQ(PgAddPendingDelivery(*conn_, ids.back()), std::nullopt);
  }
  auto other = Connect();
  ASSERT_NE(other, nullptr);
  // Dereferences the result without checking it, so it may be used only where the claim succeeded.
  const auto ids_of = [](const Result<std::vector<PendingDelivery>>& v) {
    std::vector<std::string> out;
    for (const auto& p : *v) out.push_back(p.Row.Id);
    return out;
  };
  auto first = PgClaimPendingDeliveries(*conn_, "relay-a", 4);
  // relay-b asks for four but gets two, since relay-a already holds the four oldest of the six.
  auto second = PgClaimPendingDeliveries(*other, "relay-b", 4);
  ASSERT_TRUE(first.Ok() && second.Ok()) << (first.Ok() ? second.Err().Text() : first.Err().Text());
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{ids[0], ids[1], ids[2], ids[3]}));
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{ids[4], ids[5]}));
  EXPECT_EQ((*first)[0].Row.Content, "m1");
  EXPECT_TRUE(ids_of(PgClaimPendingDeliveries(*other, "relay-b", 10)).empty());

  // relay-a delivers one, then dies: its lease runs out.
  ASSERT_EQ(PgRemovePendingDelivery(*conn_, ids[0]), std::nullopt);
  // Moves the lease end into the past instead of waiting for it. Three claims are affected, as the
  // delivered message has already been removed.
  ASSERT_TRUE(conn_->Exec("UPDATE pending_deliveries SET claimed_until = now() - interval '1 second' "
                          "WHERE claimed_by = 'relay-a'").Ok());
  // Renewing covers only the named relay's claims, so relay-a's stay expired and the next claim
  // picks them up. Messages 5 and 6 are not returned again, although relay-b itself holds them.
  EXPECT_EQ(PgRenewClaims(*other, "relay-b"), std::nullopt);
  EXPECT_EQ(ids_of(PgClaimPendingDeliveries(*other, "relay-b", 10)),
            (std::vector<std::string>{ids[1], ids[2], ids[3]}));
  // relay-b shuts down: everything it held is free at once.
  ASSERT_EQ(PgReleaseClaims(*other, "relay-b"), std::nullopt);
  EXPECT_EQ(ids_of(PgClaimPendingDeliveries(*conn_, "relay-c", 10)),
            (std::vector<std::string>{ids[1], ids[2], ids[3], ids[4], ids[5]}));

  auto deleted = PgDeleteSession(*conn_, s.Id);
  ASSERT_TRUE(deleted.Ok()) << deleted.Err().Text();
  // The count is of messages, including the first one, which was delivered and no longer waiting.
  // Their five remaining queue entries disappear with them.
  EXPECT_EQ(*deleted, 6);
  auto none = conn_->Exec("SELECT count(*) FROM pending_deliveries");
  EXPECT_EQ(none->Int64(0, 0), 0);
}

}  // namespace
}  // namespace quorvel
