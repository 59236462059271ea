#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "server/store/pg_conn.hpp"
#include "server/store/pg_store.hpp"
#include "support/db_fixture.hpp"
#include "support/pg_server.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;
using testing::PgServer;

// Relays sharing PostgreSQL hand waiting messages to each other through
// claims: each relay here is a PgStore of its own on one database.
class PgClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pg_.Ok()) << pg_.Problem(); }

  std::shared_ptr<PgStore> Relay() {
    auto store = PgStore::Open(pg_.Url(), 2);
    EXPECT_TRUE(store.Ok()) << store.Err().Text();
    return store.Ok() ? *store : nullptr;
  }

  template <class T>
  static T Await(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&out, work = std::move(work)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        asio::detached);
    io.run();
    return std::move(*out);
  }

  static std::string NewSession(Store& store) {
    SessionRow row{NewUuidV4().String(), system_clock::now(), 0, 0, ""};
    EXPECT_FALSE(Await(store.CreateSession(row)));
    return row.Id;
  }

  // Stores visitor message `seq`; `hand_here`: claimed by `store` to write to
  // a backend of its own, otherwise left to any relay.
  static std::string Store(PgStore& store, const std::string& session, uint64_t seq, bool hand_here) {
    MessageRow row{NewUuidV4().String(), session, false, "m" + std::to_string(seq), system_clock::now(), seq, ""};
    auto stored = Await(store.StoreVisitorMessage(row, hand_here ? Handing::kHere : Handing::kAnyRelay));
    EXPECT_TRUE(stored.Ok() && !stored->has_value()) << (stored.Ok() ? "stored before" : stored.Err().Text());
    return row.Id;
  }

  static std::vector<std::string> Claim(PgStore& store) {
    auto claimed = Await(store.ClaimWaiting(10));
    EXPECT_TRUE(claimed.Ok()) << claimed.Err().Text();
    std::vector<std::string> ids;
    if (claimed.Ok()) {
      for (const PendingDelivery& p : *claimed) ids.push_back(p.Row.Id);
    }
    return ids;
  }

  // Runs one statement from outside the relays; its first value.
  std::string Sql(const std::string& sql) {
    auto conn = PgConn::Open(pg_.Url());
    if (!conn) return "no connection: " + conn.Err().Text();
    auto result = (*conn)->Exec(sql);
    if (!result) return "failed: " + result.Err().Text();
    return result->Rows() > 0 && !result->IsNull(0, 0) ? result->Text(0, 0) : "";
  }
  std::string ClaimOf(const std::string& message_id) {
    return Sql("SELECT coalesce(claimed_by, 'nobody') FROM pending_deliveries WHERE message_id = '" + message_id + "'");
  }

  PgServer pg_;
};

// Relays claiming waiting messages each get different ones, oldest first;
// what a relay claimed stays its own while its lease runs, and goes to the
// others when the lease runs out (a relay that died) or is released (a
// relay that shuts down); a delivered message is claimed by nobody again.
TEST_F(PgClaimsTest, WaitingMessagesAreClaimedOnceAndLeftForOthersWhenALeaseEnds) {
  auto a = Relay(), b = Relay(), c = Relay();
  ASSERT_TRUE(a && b && c);
  const std::string session = NewSession(*a);
  std::vector<std::string> ids;
  for (uint64_t seq = 1; seq <= 6; ++seq) ids.push_back(Store(*c, session, seq, false));

  auto first = Await(a->ClaimWaiting(4));
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ((*first)[0].Row.Content, "m1");
  EXPECT_EQ((*first)[0].Row.SeqNum, 1u);
  EXPECT_EQ((*first)[0].Row.SessionId, session);
  EXPECT_EQ(Claim(*b), (std::vector<std::string>{ids[4], ids[5]}));
  EXPECT_EQ(Claim(*b), std::vector<std::string>{}) << "nothing is claimed twice";

  // a delivers one, then dies: its lease runs out.
  a->MarkDelivered(ids[0]);
  a->Drain();
  EXPECT_EQ(Sql("UPDATE pending_deliveries SET claimed_until = now() - interval '1 second' WHERE claimed_by = '" +
                ClaimOf(ids[1]) + "'"),
            "");
  EXPECT_EQ(Claim(*c), (std::vector<std::string>{ids[1], ids[2], ids[3]}));
  // b shuts down: what it held is free at once.
  b->ReleaseClaims();
  EXPECT_EQ(Claim(*c), (std::vector<std::string>{ids[4], ids[5]}));
  EXPECT_EQ(Sql("SELECT count(*) FROM pending_deliveries"), "5");
}

// A restart of PostgreSQL loses what was on its way to it. Afterwards the
// relay accounts for its claims: a removal that failed (the message was
// delivered) is done once the server is back and the message is never
// handed to another relay; a claim whose statement failed (it may have been
// taken, the relay holds nothing of it) goes to the others at once; and the
// messages the relay still holds stay its own until it shuts down.
TEST_F(PgClaimsTest, ARestartLeavesEveryClaimAccountedFor) {
  auto a = Relay(), b = Relay();
  ASSERT_TRUE(a && b);
  a->WatchWaiting([] {}, [] { return true; });
  const std::string session = NewSession(*a);
  const std::string delivered = Store(*a, session, 1, true);
  const std::string held = Store(*a, session, 2, true);
  const std::string unknown = Store(*b, session, 3, false);
  // As if a claim of a's committed and its answer was then lost.
  ASSERT_EQ(Sql("UPDATE pending_deliveries SET claimed_by = '" + ClaimOf(held) +
                "', claimed_until = now() + interval '10 seconds' WHERE message_id = '" + unknown + "'"),
            "");

  pg_.Stop();
  a->MarkDelivered(delivered);
  a->Drain();
  EXPECT_FALSE(Await(a->ClaimWaiting(10)).Ok());
  ASSERT_EQ(pg_.Start(), "");

  std::vector<std::string> taken;
  bool removed = false;
  for (int i = 0; i < 80 && (taken.empty() || !removed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto claimed = Await(b->ClaimWaiting(10));
    if (claimed) {
      for (const PendingDelivery& p : *claimed) taken.push_back(p.Row.Id);
    }
    removed = ClaimOf(delivered).empty();
  }
  EXPECT_EQ(taken, std::vector<std::string>{unknown}) << "only the claim of unknown outcome goes to another relay";
  EXPECT_TRUE(removed) << "the delivered message's record is removed once the server is back";

  a->ReleaseClaims();
  EXPECT_EQ(Claim(*b), std::vector<std::string>{held});
}

}  // namespace
}  // namespace quorvel
