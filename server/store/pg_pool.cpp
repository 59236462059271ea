/*
 * Runs queued tasks on a fixed set of connections, one thread to each. Post puts a task in the
 * shared queue, and any free Loop takes it, checks its connection, runs the task and then finishes
 * it. The mutex guards the queue, the busy count and the stop flag; it is not held while a task
 * runs.
 */
#include "server/store/pg_pool.hpp"

#include <chrono>

#include "server/store/pg_schema.hpp"

namespace quorvel {

Result<std::shared_ptr<PgPool>> PgPool::Connect(const std::string& url, size_t connections) {
  std::vector<std::unique_ptr<PgConn>> conns;
  // A count of zero still gives one connection.
  for (size_t i = 0; i < std::max<size_t>(connections, 1); ++i) {
    Result<std::unique_ptr<PgConn>> conn = PgConn::Open(url);
    if (!conn) return conn.Err();
    // The schema is brought up to date once, before the other connections are opened.
    if (i == 0) {
      if (Status migrated = MigratePgSchema(**conn)) return *migrated;
    }
    conns.push_back(std::move(*conn));
  }
  return std::shared_ptr<PgPool>(new PgPool(std::move(conns)));
}

PgPool::PgPool(std::vector<std::unique_ptr<PgConn>> conns) : conns_(std::move(conns)) {
  // The threads start last and point at connections owned by `conns_`, whose addresses stay put.
  for (auto& conn : conns_) threads_.emplace_back([this, c = conn.get()] { Loop(*c); });
}

PgPool::~PgPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void PgPool::Post(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void PgPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return tasks_.empty() && busy_ == 0; });
}

void PgPool::Loop(PgConn& conn) {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // An empty queue gets past the wait only when stopping, so work already queued is run before
      // the thread ends.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      // Raised under the lock that took the task out, so WaitIdle cannot see an empty queue and
      // miss it.
      ++busy_;
    }
    // One attempt per piece of work: while the server is down each fails
    // with the reason, and the first after it is back connects again.
    if (!conn.CheckAlive()) conn.Reconnect();
    const auto start = std::chrono::steady_clock::now();
    task->Run(conn);
    stats_.seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stats_.group_size.Observe(1);
    task->Finish();
    // The task and what it holds are destroyed before the pool can count as idle.
    task.reset();
    std::lock_guard lock(mu_);
    if (--busy_ == 0 && tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace quorvel
