#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "server/store/commit_stats.hpp"
#include "server/store/db_conn.hpp"
#include "server/store/wal_checkpointer.hpp"

namespace quorvel {

// The database handle of the server: one SQLite connection and the one
// thread that uses it.
//
// Why a thread of its own: channels run on a small pool of I/O threads, and
// a SQLite call blocks its thread (up to the 5 s busy timeout when another
// process holds the file). Running every statement on the database thread
// keeps the I/O threads free, and since that thread takes one piece of work
// at a time, two transactions never share the connection: each piece of work
// runs to its end (commit or rollback) before the next begins. Transactions
// are therefore serialised. Reads go the same way: the hand-off costs tens of
// microseconds, small next to a committed write (bench/db_bench.cpp), and a
// second connection would not read alongside a write anyway: in shared-cache
// mode it meets table locks that the busy timeout does not wait for.
//
// Coroutines use it through Run (server/database_run.hpp):
//   auto session = co_await db->Run([&](DbConn& conn) { return FindSession(conn, id); });
// `fn` must not wait for anything asynchronous: it runs on the database
// thread, holding it. Capture by reference: the awaiting coroutine outlives
// the work, and g++ 12 destroys a closure with non-trivial captures twice
// when it is a temporary inside a co_await expression.
class Database {
 public:
  using Conn = DbConn;
  using CommitStats = quorvel::CommitStats;

  // Opens "file:<db_name>?cache=shared" (the path inserted as it is) and
  // brings the schema up to date. Any failure is returned and no handle is
  // kept.
  static Result<std::shared_ptr<Database>> Connect(const std::string& db_name);

  // Finishes the work already handed over, then closes the connection. Not
  // to be called from the database thread (from inside a piece of work).
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fn(DbConn&) on the database thread; the awaiting coroutine resumes
  // on its own executor with fn's result, or with the exception fn threw.
  // Defined in server/database_run.hpp, which brings in Asio.
  template <class F>
  auto Run(F fn);

  // A piece of work for the database thread: the Asio-free seam under Run.
  // Run may be called again if its group commit fails; Finish is called
  // once, after the commit that holds Run's work.
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run(DbConn& conn) = 0;
    virtual void Finish() = 0;
  };
  void Post(std::unique_ptr<Task> task);

  const CommitStats& Stats() const { return stats_; }
  // Runs fn(DbConn&) on the database thread with nobody waiting for it: for
  // bookkeeping whose failure only leaves a row behind.
  void RunDetached(std::function<void(DbConn&)> fn);

 private:
  Database(std::unique_ptr<DbConn> conn, std::unique_ptr<WalCheckpointer> checkpointer);
  void Loop();
  void RunBatch(std::vector<std::unique_ptr<Task>>& batch);

  std::unique_ptr<DbConn> conn_;
  // After conn_: stopped before the writer closes.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  CommitStats stats_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Task>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvel
