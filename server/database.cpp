#include "server/database.hpp"

#include "server/db_schema.hpp"

namespace quorvel {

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
  return std::shared_ptr<Database>(new Database(std::move(*conn)));
}

Database::Database(std::unique_ptr<DbConn> conn)
    : conn_(std::move(conn)), thread_([this] { Loop(); }) {}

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

void Database::Loop() {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task->Run(*conn_);
  }
}

}  // namespace quorvel
