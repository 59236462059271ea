/*
 * Hands out turns through a table with one asynchronous mutex per session. Take counts the caller
 * into the session's entry, then waits; the turn's destructor passes the mutex on and counts out,
 * and the last user erases the entry. The table's own lock is not held across the wait.
 */
#include "server/relay/session_turns.hpp"

namespace quorvel {

struct SessionTurns::Turn::Table {
  struct Entry {
    std::shared_ptr<AsyncMutex> mu;
    size_t users = 0;  // turns held or awaited
  };

  explicit Table(boost::asio::any_io_executor e) : executor(std::move(e)) {}

  boost::asio::any_io_executor executor;
  mutable std::mutex mu;
  std::unordered_map<Uuid, Entry> entries;
};

SessionTurns::SessionTurns(boost::asio::any_io_executor executor)
    : table_(std::make_shared<Turn::Table>(std::move(executor))) {}

boost::asio::awaitable<SessionTurns::Turn> SessionTurns::Take(const Uuid& session) {
  std::shared_ptr<AsyncMutex> mu;
  {
    std::lock_guard lock(table_->mu);
    Turn::Table::Entry& entry = table_->entries[session];
    if (!entry.mu) entry.mu = std::make_shared<AsyncMutex>(table_->executor);
    ++entry.users;
    mu = entry.mu;
  }
  // Counted before waiting: the entry outlives the wait.
  Turn turn(table_, session, mu);
  // A coroutine destroyed while waiting here still counts itself out through turn's destructor,
  // with no guard to release.
  turn.guard_.emplace(co_await mu->Lock());
  co_return turn;
}

size_t SessionTurns::Size() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

SessionTurns::Turn::~Turn() {
  // A moved-from turn has no table left, so each turn is counted out once.
  if (!table_) return;
  guard_.reset();
  std::lock_guard lock(table_->mu);
  auto it = table_->entries.find(session_);
  if (it != table_->entries.end() && --it->second.users == 0) table_->entries.erase(it);
}

}  // namespace quorvel
