#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/store/db_conn.hpp"

struct sqlite3;

namespace quorvel {

// Copies the write-ahead log back into the database file on a thread and a
// connection of its own.
//
// Why: SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold, on the database thread, and copying thousands of pages with
// the syncs around them held every visitor's commit for 60-110 ms at a time
// on this kind of machine. A passive checkpoint from a second connection
// runs beside the writer instead, and commits go on appending to the log.
// The log only starts afresh when a write begins with all of it copied,
// which a busy writer seldom leaves time for; so once the thread has copied
// all but the last few pages, the writer copies those itself after a commit.
// That costs it the two syncs of a checkpoint (20 ms on a slow disk), once
// per few thousand pages of log. The second connection is a private
// one, since in the shared cache it would share the writer's pager and locks.
class WalCheckpointer {
 public:
  // Log size (pages) at which a checkpoint starts, and the growth after
  // which a log that was not yet started afresh asks for another.
  static constexpr int kStartPages = 4000;
  static constexpr int kAgainPages = 1000;
  // What the writer copies itself to let the log start afresh.
  static constexpr int kFinishPages = 256;
  // Should the checkpoints fall this far behind, the writer checkpoints
  // itself as SQLite would, so that the log cannot grow without bound.
  static constexpr int kWriterPages = 20000;

  // Takes over checkpointing from `writer` (the connection to "file:<db_name>")
  // when it is in WAL mode; nullptr, leaving the writer's automatic
  // checkpoints as they are, when it is not or the second connection cannot
  // be opened.
  static std::unique_ptr<WalCheckpointer> Attach(DbConn& writer, const std::string& db_name);

  // Stops the thread after the checkpoint in hand and gives checkpointing
  // back to the writer. Call it while the writer is idle.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints the thread ran so far, and the log's size (pages) at the
  // writer's last commit: for tests and figures.
  int Runs() const;
  int LogPages() const;

 private:
  WalCheckpointer(sqlite3* writer, std::unique_ptr<DbConn> conn);
  static int OnCommit(void* self, sqlite3* db, const char* schema, int pages);
  int AfterCommit(sqlite3* db, const char* schema, int pages);
  void Loop();

  sqlite3* writer_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  // The log's size at the writer's last commit, and when it last asked for a
  // checkpoint.
  int last_pages_ = 0;
  int asked_at_ = 0;
  // Counts the log's fresh starts, so that a copy made of an earlier log is
  // not taken for one of this log.
  int generation_ = 0;
  std::unique_ptr<DbConn> conn_;
  bool wanted_ = false;
  bool stopping_ = false;
  int runs_ = 0;
  // Pages of the log the thread has copied, and the log they are of.
  int copied_ = 0;
  int copied_generation_ = -1;
  std::thread thread_;
};

}  // namespace quorvel
