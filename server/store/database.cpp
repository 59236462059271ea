#include "server/store/database.hpp"

#include <chrono>

#include "server/store/db_schema.hpp"

namespace quorvel {

namespace {
// The most pieces of work one group commit takes: bounds how long the first
// of them waits for its commit.
constexpr size_t kMaxBatch = 256;
// SQLite opens a file it may not write read-only, without complaint, and a
// relay on it would answer handshakes and then refuse every message. A
// write that is rolled back finds out at start.
Status ProveWritable(DbConn& conn) {
  int64_t version = 0;
  auto read = conn.ExecuteOnce("PRAGMA user_version", {}, [&version](const DbRow& row) -> Status {
    version = row.Int64(0);
    return std::nullopt;
  });
  if (!read) return read.Err();
  if (auto begun = conn.ExecuteOnce("BEGIN IMMEDIATE"); !begun) return begun.Err();
  auto written = conn.ExecuteOnce("PRAGMA user_version = " + std::to_string(version));
  conn.ExecuteOnce("ROLLBACK");
  if (!written) return written.Err();
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<Database>> Database::Connect(const std::string& db_name) {
  auto conn = DbConn::Open("file:" + db_name + "?cache=shared");
  if (!conn) return conn.Err();
  if (Status st = MigrateSchema(**conn)) return *st;
  // Write-ahead log, synced at checkpoints rather than at every commit: a
  // commit is a write into the log, which survives the process being killed
  // at any moment; a power loss can take the last commits back but never
  // leaves the file damaged. Messages are handed on only after their commit.
  (*conn)->ExecuteOnce("PRAGMA journal_mode = WAL;");
  (*conn)->ExecuteOnce("PRAGMA synchronous = NORMAL;");
  (*conn)->ExecuteOnce("PRAGMA wal_autocheckpoint = 10000;");
  // Keeps the recently used part of the file in memory (pages are only held
  // once read): history lookups and index updates then seldom read the disk.
  (*conn)->ExecuteOnce("PRAGMA cache_size = -32768;");
  if (Status st = ProveWritable(**conn)) return st->Wrap("database " + db_name + " cannot be written");
  auto checkpointer = WalCheckpointer::Attach(**conn, db_name);
  return std::shared_ptr<Database>(new Database(std::move(*conn), std::move(checkpointer)));
}

Database::Database(std::unique_ptr<DbConn> conn, std::unique_ptr<WalCheckpointer> checkpointer)
    : conn_(std::move(conn)), checkpointer_(std::move(checkpointer)), thread_([this] { Loop(); }) {}

Database::~Database() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Database::Post(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Database::RunDetached(std::function<void(DbConn&)> fn) {
  class Detached final : public Task {
   public:
    explicit Detached(std::function<void(DbConn&)> fn) : fn_(std::move(fn)) {}
    void Run(DbConn& conn) override { fn_(conn); }
    void Finish() override {}

   private:
    std::function<void(DbConn&)> fn_;
  };
  Post(std::make_unique<Detached>(std::move(fn)));
}

// Group commit: the work waiting when the thread comes round runs in one
// transaction, each piece's own transaction a savepoint inside it, so a
// failed piece rolls back only its own work while a commit (a write into the
// log) serves them all. Nothing completes before the commit that holds it.
void Database::Loop() {
  std::vector<std::unique_ptr<Task>> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      while (!tasks_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
      }
    }
    const auto start = std::chrono::steady_clock::now();
    if (batch.size() == 1) {
      batch.front()->Run(*conn_);
    } else {
      RunBatch(batch);
    }
    stats_.seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stats_.group_size.Observe(static_cast<double>(batch.size()));
    for (auto& task : batch) task->Finish();
  }
}

void Database::RunBatch(std::vector<std::unique_ptr<Task>>& batch) {
  DbConn& conn = *conn_;
  if (auto begun = conn.Execute("BEGIN IMMEDIATE"); !begun) {
    // The lock could not be had in time: every transaction of the batch
    // would wait as long again, so they fail with this error instead.
    conn.SetBatch(DbConn::Batch::kFailed, begun.Err());
    for (auto& task : batch) task->Run(conn);
    conn.SetBatch(DbConn::Batch::kNone);
    return;
  }
  conn.SetBatch(DbConn::Batch::kOpen);
  // Some failures (I/O, a full disk) end the whole transaction; what follows
  // must then not run outside it.
  for (size_t i = 0; i < batch.size() && conn.InTransaction(); ++i) batch[i]->Run(conn);
  conn.SetBatch(DbConn::Batch::kNone);
  if (conn.InTransaction() && conn.Execute("COMMIT")) return;
  // The shared transaction failed: nothing of the batch is stored. Each piece
  // runs again in a transaction of its own and meets its own outcome.
  if (conn.InTransaction()) conn.Execute("ROLLBACK");
  for (auto& task : batch) task->Run(conn);
}

}  // namespace quorvel
