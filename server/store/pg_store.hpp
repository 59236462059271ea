/*
 * Declares the Store that several relays use at once, with the claiming that gives each waiting
 * message to one relay at a time. Statements go through the pool, while a PgWatcher renews and
 * releases claims on a connection and a thread of its own. The store and the watcher meet in the
 * ClaimLedger, where this relay's claims are noted.
 */
#pragma once

#include <memory>
#include <string>

#include "server/store/claim_ledger.hpp"
#include "server/store/pg_pool.hpp"
#include "server/store/pg_watcher.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// The store of relays that share their data: PostgreSQL through a pool of
// connections (PgPool). Each operation is one statement, so one round trip
// and its own transaction, and counters move inside it: relays serving one
// session at once never share a number.
class PgStore final : public Store {
 public:
  static Result<std::shared_ptr<PgStore>> Open(const std::string& url, size_t connections);
  // The URL is needed besides the ready pool because a PgWatcher opens its own connection from
  // one.
  PgStore(std::shared_ptr<PgPool> pool, std::string url);
  ~PgStore() override;

  std::string_view Kind() const override { return "postgresql"; }
  // The reference parameters here and below are not copied into the coroutine, so the caller keeps
  // them alive until the awaitable completes.
  boost::asio::awaitable<Status> CreateSession(const SessionRow& row) override;
  boost::asio::awaitable<Result<std::optional<SessionRow>>> FindSession(const std::string& id) override;
  // With a stored seq_in_max of 7, message 7 writes nothing and returns 7.
  boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreVisitorMessage(const MessageRow& row,
                                                                            Handing handing) override;
  boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreReply(const MessageRow& row) override;
  boost::asio::awaitable<Result<std::vector<HistoryRow>>> LoadRecentMessages(const std::string& session_id,
                                                                             size_t inline_limit) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> LoadMessageContent(const std::string& id) override;
  boost::asio::awaitable<Result<std::optional<MessageRow>>> FindMessage(const std::string& id) override;
  boost::asio::awaitable<Result<int64_t>> DeleteSession(const std::string& id) override;
  // LastId of one step is `after` of the next, and an empty LastId ends the pass.
  boost::asio::awaitable<Result<SweepStep>> SweepExpired(std::chrono::system_clock::time_point cutoff,
                                                         const std::string& after, size_t limit) override;
  boost::asio::awaitable<Result<std::vector<ConversationRow>>> ListConversations(size_t limit) override;
  boost::asio::awaitable<Result<std::optional<ConversationRow>>> FindConversation(
      const std::string& session_id) override;
  boost::asio::awaitable<Result<std::vector<MessageRow>>> LoadMessagesBefore(const std::string& session_id,
                                                                             const std::string& before,
                                                                             size_t limit) override;
  boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> LoadHolders() override;
  boost::asio::awaitable<Result<bool>> SetHolder(const std::string& session_id, const std::string& holder) override;
  boost::asio::awaitable<Status> Probe() override;
  void MarkDelivered(std::string message_id) override;
  // `after` is exclusive and `through` inclusive: 10 and 12 cover positions 11 and 12.
  boost::asio::awaitable<Result<std::vector<PendingDelivery>>> LoadPendingDeliveries(int64_t after, int64_t through,
                                                                                     size_t limit) override;
  Result<Waiting> WaitingNow() override;
  void Drain() override;
  const CommitStats& Commits() const override { return pool_->Stats(); }
  bool Shared() const override { return true; }
  boost::asio::awaitable<Result<std::vector<PendingDelivery>>> ClaimWaiting(size_t limit) override;
  // Both functions are called from the watcher's thread, so what they touch must stand use beside
  // the I/O threads.
  void WatchWaiting(std::function<void()> on_waiting, std::function<bool()> holding) override;
  void ReleaseClaims() override;

  PgPool& Pool() { return *pool_; }

 private:
  std::shared_ptr<PgPool> pool_;
  std::string url_;
  // This relay's claims on waiting messages: what each stands for.
  std::shared_ptr<ClaimLedger> ledger_;
  // Declared last and so destroyed first: its destructor joins the thread while the ledger and
  // pool members still exist.
  std::unique_ptr<PgWatcher> watcher_;
};

}  // namespace quorvel
