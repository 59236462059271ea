/*
 * Checks the storing and reading of session and message rows against a real SQLite file that each
 * test creates afresh. The fixture migrates the schema and inserts one session; tests then write
 * through the store's functions and read back through them, or through RawDb with plain SQL to see
 * the stored columns themselves. Captured stdout serves two ends: some tests assert on the
 * statement reports, others only keep them out of the test output. Calls that return a Status are
 * read in reverse of a Result: a value means failure.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "server/store/db_conn.hpp"
#include "server/store/db_rows.hpp"
#include "server/store/db_schema.hpp"
#include "server/store/db_transaction.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;
using testing::RawDb;
using testing::ScopedTz;
using testing::StdoutCapture;
using testing::TempDir;

const std::string kSession = "0b6c6f58-7c1d-4e0a-9a55-2a6f3c1d9e01";
const std::string kOtherSession = "9f0e1d2c-3b4a-4958-8776-655443322110";
// 2^63 is the first number a signed 64-bit column cannot hold, so kHighBit - 1 is the largest
// accepted and kHighBit itself must be refused.
constexpr uint64_t kHighBit = uint64_t{1} << 63;

// The number fills the last group, zero-padded to twelve digits, so 2 gives an id ending in
// 000000000002. Equal numbers give equal ids, which the duplicate-id case relies on.
std::string MessageId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

class DbRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StdoutCapture quiet;
    auto conn = DbConn::Open("file:" + path_ + "?cache=shared");
    ASSERT_TRUE(conn.Ok()) << conn.Err().Text();
    conn_ = std::move(*conn);
    ASSERT_FALSE(MigrateSchema(*conn_).has_value());
    // Both counters start at 0, and several tests expect this to be the only session unless they
    // add another.
    ASSERT_FALSE(InsertSession(*conn_, SessionRow{kSession, start_, 0, 0, "m"}).has_value());
  }

  // Message i of a session, created i seconds after the start: a reply when
  // i is odd, numbered by the session's seq_out (replies 1, 3, 5 ... take 1,
  // 2, 3 ...), else a visitor message numbered i.
  MessageRow Message(int i, const std::string& session = kSession) {
    const bool reply = i % 2 == 1;
    // Message(4) is a visitor message numbered 4, while Message(5) is the third reply, numbered (5
    // + 1) / 2 = 3.
    return MessageRow{MessageId(i), session, reply, "text " + std::to_string(i), start_ + seconds(i),
                      static_cast<uint64_t>(reply ? (i + 1) / 2 : i), ""};
  }
  // Stores it as the relay does.
  void Put(const MessageRow& row) {
    auto stored = row.IsResponse ? StoreReply(*conn_, row) : StoreVisitorMessage(*conn_, row);
    ASSERT_TRUE(stored.Ok()) << stored.Err().Text();
    // The inner optional differs by kind: filled for a reply, empty for a newly stored visitor
    // message. A failed assertion here leaves only Put, and the calling test goes on.
    ASSERT_EQ(stored->has_value(), row.IsResponse) << row.Id;
  }

  // Takes the first row as a number, so the query has to yield a row that starts with one; at(0)
  // throws when there is none.
  int64_t Count(const std::string& sql) { return std::stoll(RawDb(path_).Rows(sql).at(0)); }

  // A fixed zone, one hour ahead of UTC and two in summer, makes the stored time text independent
  // of the machine's own zone.
  ScopedTz tz_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  // Declared before path_, which is built from it, and before conn_, so the connection is
  // destroyed before the directory object.
  TempDir dir_;
  std::string path_ = dir_.File("quorvel.db");
  std::unique_ptr<DbConn> conn_;
  // The 5 nanoseconds show whether a time keeps its full precision on the way to the database and
  // back.
  system_clock::time_point start_ =
      sys_days(year(2024) / 6 / 10) + hours(6) + minutes(13) + seconds(20) + nanoseconds(5);
};

// A session reads back as written; its counters move as the messages are
// stored, up to the largest a signed 64-bit column holds.
TEST_F(DbRowsTest, SessionRowRoundTrip) {
  ASSERT_FALSE(InsertSession(*conn_, SessionRow{kOtherSession, start_, 7, 3, "m"}).has_value());
  auto found = FindSession(*conn_, kOtherSession);
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  ASSERT_TRUE(found->has_value());
  // Two steps of unwrapping: the Result says whether the query worked, the optional whether a
  // session was found. The reference points into found, so it is used only before found is
  // reassigned.
  const SessionRow& row = **found;
  EXPECT_EQ(row.Id, kOtherSession);
  EXPECT_EQ(row.CreatedAt, start_);
  EXPECT_EQ(row.SeqInMax, 7u);
  EXPECT_EQ(row.SeqOut, 3u);
  EXPECT_EQ(row.Metadata, "m");
  // 06:13:20 UTC in June is written as 08:13:20 with offset +02:00 and nine fraction digits.
  EXPECT_EQ(RawDb(path_).Rows("SELECT created_at, typeof(seq_in_max) FROM sessions WHERE id = '" + kOtherSession + "'"),
            (std::vector<std::string>{"2024-06-10 08:13:20.000000005+02:00|integer"}));

  MessageRow last = Message(2, kOtherSession);
  last.SeqNum = kHighBit - 1;
  Put(last);
  // The row carries number 1, yet the session's seq_out goes from 3 to 4: a reply advances the
  // session's own count.
  Put(Message(1, kOtherSession));
  found = FindSession(*conn_, kOtherSession);
  ASSERT_TRUE(found.Ok() && found->has_value());
  EXPECT_EQ((*found)->SeqInMax, kHighBit - 1);
  EXPECT_EQ((*found)->SeqOut, 4u);
}

TEST_F(DbRowsTest, UnknownSessionIsNotFoundAndReported) {
  StdoutCapture out;
  auto found = FindSession(*conn_, kOtherSession);
  const std::string report = out.Finish();
  ASSERT_TRUE(found.Ok()) << found.Err().Text();
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
  // The elapsed milliseconds vary from run to run, so the report is matched in two pieces, before
  // and after that figure.
  EXPECT_NE(report.find(" database: record not found ("), std::string::npos) << report;
  EXPECT_NE(report.find(" ms, 0 rows): SELECT `id`,`created_at`,`seq_in_max`,`seq_out`,`metadata` "
                        "FROM `sessions` WHERE id = ? LIMIT 1 [\"" + kOtherSession + "\"]\n"),
            std::string::npos)
      << report;
}

TEST_F(DbRowsTest, FailedStatementIsReturnedAndReported) {
  StdoutCapture out;
  // Repeats the id inserted in SetUp. The line break in the metadata must not reach the report,
  // which gives sizes instead: 35 bytes for the time text and 10 for the metadata.
  const Status st = InsertSession(*conn_, SessionRow{kSession, start_, 0, 0, "line\nbreak"});
  const std::string report = out.Finish();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), "UNIQUE constraint failed: sessions.id");
  EXPECT_NE(report.find(" database: UNIQUE constraint failed: sessions.id ("), std::string::npos)
      << report;
  // Ids are shown; other texts (contents, metadata, times) only by size.
  EXPECT_NE(report.find("VALUES (?,?,?,?,?) [\"" + kSession + "\", <text, 35 bytes>, 0, 0, <text, 10 bytes>]\n"),
            std::string::npos)
      << report;
}

// A replay holds one large message at a time, and one unreadable row hides
// none of the others.
TEST_F(DbRowsTest, HistoryLeavesLargeContentsForLaterAndReportsBadRowsAlone) {
  MessageRow large = Message(1);
  // 5000 bytes exceed the 4096 passed to LoadRecentMessages below, while the other two texts are a
  // few bytes long.
  large.Content = std::string(5000, 'x');
  Put(large);
  Put(Message(2));
  Put(Message(4));
  // Spoils just one row, since the reply is numbered 1 and the visitor messages 2 and 4.
  RawDb(path_).Rows("UPDATE messages SET created_at = 'not a time' WHERE seq_num = 2");

  auto messages = LoadRecentMessages(*conn_, kSession, 4096);
  ASSERT_TRUE(messages.Ok()) << messages.Err().Text();
  ASSERT_EQ(messages->size(), 3u);
  std::vector<std::string> seen;
  for (const HistoryRow& h : *messages) {
    if (h.Row.Id == large.Id) {
      EXPECT_FALSE(h.ContentLoaded);
      EXPECT_EQ(h.Row.Content, "");
    } else {
      // Holds for the row with the unreadable time too: its content is still loaded.
      EXPECT_TRUE(h.ContentLoaded);
    }
    EXPECT_EQ(h.Problem.has_value(), h.Row.SeqNum == 2);
  }
  auto content = LoadMessageContent(*conn_, large.Id);
  ASSERT_TRUE(content.Ok() && content->has_value());
  EXPECT_EQ(**content, large.Content);
}

TEST_F(DbRowsTest, RecentMessagesAreTheThirtyNewestNewestFirst) {
  ASSERT_FALSE(InsertSession(*conn_, SessionRow{kOtherSession, start_, 0, 0, ""}).has_value());
  for (int i = 1; i <= 31; ++i) Put(Message(i));
  // Newer than every message of the first session, so it would head the list if the query did not
  // keep sessions apart.
  Put(Message(40, kOtherSession));

  auto messages = LoadRecentMessages(*conn_, kSession, 1024);
  ASSERT_TRUE(messages.Ok()) << messages.Err().Text();
  ASSERT_EQ(messages->size(), 30u);
  for (int i = 0; i < 30; ++i) {
    const HistoryRow& h = (*messages)[static_cast<size_t>(i)];
    const MessageRow& m = h.Row;
    // Index 0 expects message 31 and index 29 message 2; message 1, the oldest, falls outside the
    // thirty.
    const MessageRow want = Message(31 - i);
    EXPECT_FALSE(h.Problem.has_value());
    EXPECT_TRUE(h.ContentLoaded);
    EXPECT_EQ(m.Id, want.Id);
    EXPECT_EQ(m.SessionId, kSession);
    EXPECT_EQ(m.IsResponse, want.IsResponse);
    EXPECT_EQ(m.Content, want.Content);
    EXPECT_EQ(m.CreatedAt, want.CreatedAt);
    // Replies match because they were stored in order from the first: message 31 is the sixteenth
    // reply and has number 16.
    EXPECT_EQ(m.SeqNum, want.SeqNum);
  }
  EXPECT_EQ(RawDb(path_).Rows("SELECT DISTINCT typeof(is_response), is_response FROM messages "
                              "ORDER BY is_response"),
            (std::vector<std::string>{"integer|0", "integer|1"}));
}

// A visitor message is stored whole or not at all: its session's raised
// seq_in_max and its pending delivery go with it, also when the statement
// that fails is the last of them; and a counter beyond 2^63 is refused.
TEST_F(DbRowsTest, AVisitorMessageIsStoredWholeOrNotAtAll) {
  // Sets the state that both failures must leave untouched: seq_in_max 2, one message and one
  // pending delivery.
  Put(Message(2));
  struct Case {
    std::string name;
    MessageRow row;
    std::string error;
  };
  // Its number 4 is above the stored maximum of 2, so a raise that survived the failure would show
  // in seq_in_max.
  MessageRow same_id = Message(4);
  same_id.Id = MessageId(2);
  MessageRow high = Message(4);
  high.SeqNum = kHighBit;
  for (const Case& c : {Case{"an id stored before", same_id, "UNIQUE constraint failed: messages.id"},
                        Case{"a number beyond 2^63", high, std::string(kHighBitRefused)}}) {
    StdoutCapture out;
    auto stored = StoreVisitorMessage(*conn_, c.row);
    const std::string report = out.Finish();
    ASSERT_FALSE(stored.Ok()) << c.name;
    EXPECT_EQ(stored.Err().Text(), c.error) << c.name;
    EXPECT_NE(report.find("database: " + c.error + " ("), std::string::npos) << report;
    EXPECT_EQ(RawDb(path_).Rows("SELECT seq_in_max FROM sessions"), (std::vector<std::string>{"2"})) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM messages"), 1) << c.name;
    EXPECT_EQ(Count("SELECT count(*) FROM pending_deliveries"), 1) << c.name;
    // A transaction left open would also swallow the statements of the next case.
    EXPECT_FALSE(conn_->InTransaction());
  }
  StdoutCapture quiet;
  // The same limit applies to a session's seq_out on insert.
  const Status st = InsertSession(*conn_, SessionRow{kOtherSession, start_, 0, kHighBit, ""});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(), kHighBitRefused);
}

TEST_F(DbRowsTest, TransactionCommitsOrRollsBackWhole) {
  // Drops the result of a successful statement and keeps only the error, so an empty Status lets
  // the transaction commit.
  const auto set = [&](const std::string& sql) -> Status {
    auto changed = conn_->Execute(sql);
    return changed ? Status() : Status(changed.Err());
  };
  const Status committed = InTransaction(*conn_, [&]() -> Status {
    if (Status st = set("UPDATE sessions SET seq_in_max = 8")) return st;
    return set("UPDATE sessions SET seq_out = 2");
  });
  ASSERT_FALSE(committed.has_value()) << committed->Text();

  EXPECT_THROW(InTransaction(*conn_,
                             [&]() -> Status {
                               set("UPDATE sessions SET seq_in_max = 9");
                               // By now seq_in_max has been set to 9 inside the transaction; the
                               // final read of 8|2 proves that the exception undid it and left the
                               // earlier commit alone.
                               throw std::runtime_error("fault");
                             }),
               std::runtime_error);
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(RawDb(path_).Rows("SELECT seq_in_max, seq_out FROM sessions"), (std::vector<std::string>{"8|2"}));
}

}  // namespace
}  // namespace quorvel
