#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "server/store/commit_stats.hpp"
#include "server/store/pg_conn.hpp"

namespace quorvel {

// PostgreSQL connections, each with a thread of its own, and one queue of
// work for them: the I/O threads hand work over and never wait for the
// server. Each piece of work is one transaction (most are one statement),
// so the pool's connections commit side by side and the server's own group
// commit joins their flushes.
//
// A connection the server dropped (a restart) is opened again before its
// next piece of work; while the server is away, work fails at once with
// libpq's error rather than waiting.
//
// Coroutines use it through Run (server/store/pg_pool_run.hpp), as
// Database::Run.
class PgPool {
 public:
  using Conn = PgConn;

  // Opens `connections` connections to `url` and brings the schema up to
  // date; any failure is returned and nothing is kept.
  static Result<std::shared_ptr<PgPool>> Connect(const std::string& url, size_t connections);

  // Finishes the work already handed over, then closes the connections.
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  template <class F>
  auto Run(F fn);

  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run(PgConn& conn) = 0;
    virtual void Finish() = 0;
  };
  void Post(std::unique_ptr<Task> task);
  // Returns once every piece of work handed over before has finished.
  void WaitIdle();

  const CommitStats& Stats() const { return stats_; }
  size_t Size() const { return threads_.size(); }

 private:
  explicit PgPool(std::vector<std::unique_ptr<PgConn>> conns);
  void Loop(PgConn& conn);

  std::vector<std::unique_ptr<PgConn>> conns_;
  CommitStats stats_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  size_t busy_ = 0;
  std::deque<std::unique_ptr<Task>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
