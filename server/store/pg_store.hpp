#pragma once

#include <memory>
#include <string>

#include "server/store/pg_pool.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// The store of relays that share their data: PostgreSQL through a pool of
// connections (PgPool). Each operation is one statement, so one round trip
// and its own transaction, and counters move inside it: relays serving one
// session at once never share a number.
class PgStore final : public Store {
 public:
  static Result<std::shared_ptr<PgStore>> Open(const std::string& url, size_t connections);
  explicit PgStore(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  std::string_view Kind() const override { return "postgresql"; }
  boost::asio::awaitable<Status> CreateSession(const SessionRow& row) override;
  boost::asio::awaitable<Result<std::optional<SessionRow>>> FindSession(const std::string& id) override;
  boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreVisitorMessage(const MessageRow& row) override;
  boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreReply(const MessageRow& row) override;
  boost::asio::awaitable<Result<std::vector<HistoryRow>>> LoadRecentMessages(const std::string& session_id,
                                                                             size_t inline_limit) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> LoadMessageContent(const std::string& id) override;
  boost::asio::awaitable<Result<int64_t>> DeleteSession(const std::string& id) override;
  boost::asio::awaitable<Result<SweepStep>> SweepExpired(std::chrono::system_clock::time_point cutoff,
                                                         const std::string& after, size_t limit) override;
  boost::asio::awaitable<Status> Probe() override;
  void MarkDelivered(std::string message_id) override;
  boost::asio::awaitable<Result<std::vector<PendingDelivery>>> LoadPendingDeliveries(int64_t after, int64_t through,
                                                                                     size_t limit) override;
  Result<Waiting> WaitingNow() override;
  void Drain() override;
  const CommitStats& Commits() const override { return pool_->Stats(); }

  PgPool& Pool() { return *pool_; }

 private:
  std::shared_ptr<PgPool> pool_;
};

}  // namespace quorvel
