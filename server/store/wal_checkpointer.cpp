#include "server/store/wal_checkpointer.hpp"

#include <sqlite3.h>

namespace quorvel {

namespace {

bool InWalMode(DbConn& conn) {
  std::string mode;
  auto read = conn.ExecuteOnce("PRAGMA journal_mode", {}, [&mode](const DbRow& row) -> Status {
    mode = row.Text(0);
    return std::nullopt;
  });
  return read && mode == "wal";
}

}  // namespace

std::unique_ptr<WalCheckpointer> WalCheckpointer::Attach(DbConn& writer, const std::string& db_name) {
  if (!InWalMode(writer)) return nullptr;
  // Asking for the mode also opens the log: a connection that has not, checkpoints nothing.
  auto conn = DbConn::Open("file:" + db_name + "?cache=private");
  if (!conn || !InWalMode(**conn)) return nullptr;
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(writer.Handle(), std::move(*conn)));
  sqlite3_wal_hook(writer.Handle(), &WalCheckpointer::OnCommit, checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite3* writer, std::unique_ptr<DbConn> conn)
    : writer_(writer), conn_(std::move(conn)), thread_([this] { Loop(); }) {}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(writer_, kWriterPages);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

int WalCheckpointer::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

int WalCheckpointer::LogPages() const {
  std::lock_guard lock(mu_);
  return last_pages_;
}

// Runs on the writer's thread after each commit, with the log's size.
int WalCheckpointer::OnCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  return checkpointer->AfterCommit(db, schema, pages);
}

int WalCheckpointer::AfterCommit(sqlite3* db, const char* schema, int pages) {
  bool finish = false;
  bool ask = false;
  {
    std::lock_guard lock(mu_);
    if (pages < last_pages_) {  // started afresh
      ++generation_;
      asked_at_ = 0;
    }
    last_pages_ = pages;
    if (pages >= kStartPages) {
      finish = pages >= kWriterPages ||
               (copied_generation_ == generation_ && pages - copied_ <= kFinishPages);
      ask = !finish && pages >= asked_at_ + kAgainPages;
      if (ask) {
        asked_at_ = pages;
        wanted_ = true;
      }
    }
  }
  if (ask) wake_.notify_one();
  if (finish) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void WalCheckpointer::Loop() {
  for (;;) {
    int generation = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || wanted_; });
      if (stopping_) return;
      wanted_ = false;
      generation = generation_;
    }
    // Busy (another checkpoint is running) is no failure: the next commit
    // over the threshold asks again.
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
    std::lock_guard lock(mu_);
    ++runs_;
    if (rc == SQLITE_OK && generation == generation_) {
      copied_ = copied;
      copied_generation_ = generation;
      // Commits came in meanwhile: go on while that leaves the writer more
      // than a few pages to finish.
      if (last_pages_ - copied_ > kFinishPages) wanted_ = true;
    }
  }
}

}  // namespace quorvel
