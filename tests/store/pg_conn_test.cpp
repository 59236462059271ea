/*
 * Exercises a single PostgreSQL connection against a real server: parameters and errors,
 * concurrent schema migration, and recovery after the server stops. One server is started for the
 * whole suite, while each test opens connections of its own. State left in the database is
 * therefore visible to later tests, and a test that stops the server has to start it again.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/pg_conn.hpp"
#include "server/store/pg_schema.hpp"
#include "support/pg_server.hpp"

namespace quorvel {
namespace {

using testing::PgServer;

// Starting a server is slow compared with connecting, so it is shared through a static pointer. If
// it did not start, SetUp makes each test fail with the server's own explanation.
class PgConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PgServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->Ok()) << server_->Problem(); }

  // Hands ownership to the caller, or returns null after recording a failure, so callers check the
  // pointer before using it.
  std::unique_ptr<PgConn> Connect() {
    auto conn = PgConn::Open(server_->Url());
    EXPECT_TRUE(conn.Ok()) << conn.Err().Text();
    return conn.Ok() ? std::move(*conn) : nullptr;
  }

  static PgServer* server_;
};

PgServer* PgConnTest::server_ = nullptr;

// Values travel as parameters, never inside the SQL text; NULL is a value
// of its own; a failed statement comes back with the server's message and
// its SQLSTATE, and the connection goes on.
TEST_F(PgConnTest, ParametersNullsAndErrorsAsValues) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // Holds a quote that would end an SQL literal, a comment mark, a line break and a two-byte UTF-8
  // character.
  const std::string hostile = "'); DROP TABLE x; --\n\xC3\xA9";
  // Parameters are passed as text and the casts give them their types: "41" becomes the bigint 42
  // after the addition. std::nullopt travels as NULL, so the second column is true, which
  // PostgreSQL writes as "t".
  auto echoed = conn->Exec("SELECT $1::text, $2::text IS NULL, $3::bigint + 1", {hostile, std::nullopt, "41"});
  ASSERT_TRUE(echoed.Ok()) << echoed.Err().Text();
  ASSERT_EQ(echoed->Rows(), 1);
  EXPECT_EQ(echoed->Text(0, 0), hostile);
  EXPECT_EQ(echoed->Text(0, 1), "t");
  EXPECT_EQ(echoed->Int64(0, 2), 42);

  struct Case {
    const char* sql;
    const char* state;
    const char* text;
  };
  for (const Case& c : {Case{"SELEC 1", "42601", "postgresql: syntax error at or near \"SELEC\""},
                        Case{"SELECT 1/0", "22012", "postgresql: division by zero"},
                        Case{"SELECT * FROM nowhere", "42P01", "postgresql: relation \"nowhere\" does not exist"}}) {
    auto failed = conn->Exec(c.sql);
    ASSERT_FALSE(failed.Ok()) << c.sql;
    EXPECT_EQ(failed.Err().Text(), c.text);
    EXPECT_EQ(conn->LastState(), c.state);
  }
  EXPECT_TRUE(conn->Exec("SELECT 1").Ok());
  // A success clears the state that the last failure, 42P01, had left behind.
  EXPECT_EQ(conn->LastState(), "");
}

// Relays that start at once each bring the schema up to date without
// tripping over the others, and find the tables with native types.
TEST_F(PgConnTest, SchemaFromSeveralRelaysAtOnceWithNativeTypes) {
  constexpr int kRelays = 4;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::string> failures(kRelays);
  std::vector<std::thread> relays;
  for (int i = 0; i < kRelays; ++i) {
    relays.emplace_back([&, i] {
      auto conn = PgConn::Open(server_->Url());
      if (!conn) {
        failures[i] = conn.Err().Text();
        return;
      }
      // Status and Result read in opposite ways: a Status is true when it holds an error, a Result
      // when it holds a value.
      if (Status st = MigratePgSchema(**conn)) failures[i] = st->Text();
    });
  }
  for (auto& t : relays) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  // Lists each column in its declared order, table by table. The query takes in the whole public
  // schema, so a table left there by another test of this suite would make the comparison fail.
  auto columns = conn->Exec(
      "SELECT table_name || '.' || column_name || ' ' || data_type FROM information_schema.columns "
      "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position");
  ASSERT_TRUE(columns.Ok()) << columns.Err().Text();
  std::vector<std::string> got;
  for (int r = 0; r < columns->Rows(); ++r) got.push_back(columns->Text(r, 0));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "messages.id uuid",
                     "messages.session_id uuid",
                     "messages.is_response boolean",
                     "messages.content text",
                     "messages.created_at timestamp with time zone",
                     "messages.seq_num bigint",
                     "messages.metadata text",
                     "pending_deliveries.position bigint",
                     "pending_deliveries.message_id uuid", "pending_deliveries.claimed_by text",
      "pending_deliveries.claimed_until timestamp with time zone",
      "reply_actions.message_id uuid",
      "reply_actions.actions text",
      "reply_authors.message_id uuid",
      "reply_authors.operator text",
      "session_holders.session_id uuid",
      "session_holders.operator text",
      "session_holders.since timestamp with time zone",
                     "sessions.id uuid",
                     "sessions.created_at timestamp with time zone",
                     "sessions.seq_in_max bigint",
                     "sessions.seq_out bigint",
                     "sessions.metadata text",
                 }));
}

// A server that went away and came back: the statement in hand fails
// without a state, and the same connection works again once reconnected.
TEST_F(PgConnTest, ReconnectsAfterTheServerCameBack) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  server_->Stop();
  auto lost = conn->Exec("SELECT 1");
  EXPECT_FALSE(lost.Ok());
  // A SQLSTATE comes with an error the server reports; here the connection itself was lost, so the
  // state stays empty.
  EXPECT_EQ(conn->LastState(), "");
  EXPECT_FALSE(conn->Healthy());
  // Reconnect returns std::nullopt for success, so this line expects an error while the server is
  // still down.
  EXPECT_FALSE(conn->Reconnect() == std::nullopt);
  // An empty string means that the server started. The restart also matters to the rest of the
  // suite, which shares this server.
  ASSERT_EQ(server_->Start(), "");
  EXPECT_EQ(conn->Reconnect(), std::nullopt);
  EXPECT_TRUE(conn->Exec("SELECT 1").Ok());
}

}  // namespace
}  // namespace quorvel
