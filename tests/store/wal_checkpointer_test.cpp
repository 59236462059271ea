#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/store/wal_checkpointer.hpp"
#include "support/db_fixture.hpp"

namespace quorvel {
namespace {

using testing::TempDir;

constexpr int kPage = 4096;

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A writer that commits page-sized rows without pause, as a busy relay
// does: its own commits never checkpoint, yet the log is copied into the
// database file beside it, and once the writer leaves it a moment the log
// starts afresh instead of growing with everything ever written.
TEST(WalCheckpointerTest, CopiesTheLogBesideABusyWriterAndStartsItAfresh) {
  TempDir dir;
  const std::string file = dir.File("quorvel.db");
  auto writer = DbConn::Open("file:" + file + "?cache=shared");
  ASSERT_TRUE(writer.Ok()) << writer.Err().Text();
  DbConn& conn = **writer;
  ASSERT_TRUE(conn.ExecuteOnce("PRAGMA journal_mode = WAL").Ok());
  ASSERT_TRUE(conn.ExecuteOnce("PRAGMA synchronous = NORMAL").Ok());
  ASSERT_TRUE(conn.ExecuteOnce("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)").Ok());
  auto checkpointer = WalCheckpointer::Attach(conn, file);
  ASSERT_NE(checkpointer, nullptr);
  const auto insert = [&conn](int64_t bytes) {
    return conn.Execute("INSERT INTO t (body) VALUES (zeroblob(?))", {DbValue(bytes)}).Ok();
  };

  constexpr int kRows = WalCheckpointer::kStartPages * 2;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(insert(kPage - 200));

  // Small commits now and then, as a quieter relay makes them.
  int more = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer->LogPages() >= WalCheckpointer::kStartPages &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(insert(10));
    ++more;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(checkpointer->LogPages(), WalCheckpointer::kStartPages) << "the log started afresh";
  EXPECT_GT(checkpointer->Runs(), 0);
  EXPECT_GT(SizeOf(file), uintmax_t{WalCheckpointer::kStartPages} * kPage) << "copied into the file";

  checkpointer.reset();
  int64_t rows = 0;
  ASSERT_TRUE(conn.ExecuteOnce("SELECT count(*) FROM t", {}, [&rows](const DbRow& row) -> Status {
    rows = row.Int64(0);
    return std::nullopt;
  }).Ok());
  EXPECT_EQ(rows, kRows + more);
}

// Nothing to take over where there is no log: an in-memory database.
TEST(WalCheckpointerTest, StaysOutOfADatabaseWithoutALog) {
  auto writer = DbConn::Open("file::memory:?cache=shared");
  ASSERT_TRUE(writer.Ok());
  EXPECT_EQ(WalCheckpointer::Attach(**writer, ":memory:"), nullptr);
}

}  // namespace
}  // namespace quorvel
