/*
 * Declares the Store for a relay that keeps its data to itself. Its methods pass their work to the
 * Database it holds, whose thread runs it, so the class has no other state to guard. Shared,
 * ClaimWaiting, WatchWaiting and ReleaseClaims stay as Store defines them: there is no other relay
 * to share with, and a function given to WatchWaiting is never called.
 */
#pragma once

#include <memory>
#include <string>

#include "server/store/database.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// The store of a single relay: one SQLite file, its connection and the
// thread that commits in groups (Database).
class SqliteStore final : public Store {
 public:
  // Opens (or creates) the file and brings its schema up to date.
  static Result<std::shared_ptr<SqliteStore>> Open(const std::string& db_name);
  // Takes a Database that is already connected; Open goes through here too.
  explicit SqliteStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  std::string_view Kind() const override { return "sqlite"; }
  boost::asio::awaitable<Status> CreateSession(const SessionRow& row) override;
  boost::asio::awaitable<Result<std::optional<SessionRow>>> FindSession(const std::string& id) override;
  // `handing` decides just whether a waiting record is written, since a waiting message can only
  // be for this relay.
  boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreVisitorMessage(const MessageRow& row,
                                                                            Handing handing) override;
  boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreReply(const MessageRow& row) override;
  // With an inline limit of 1000 bytes, a content of 1000 comes along and one of 1001 has
  // ContentLoaded false.
  boost::asio::awaitable<Result<std::vector<HistoryRow>>> LoadRecentMessages(const std::string& session_id,
                                                                             size_t inline_limit) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> LoadMessageContent(const std::string& id) override;
  boost::asio::awaitable<Result<std::optional<MessageRow>>> FindMessage(const std::string& id) override;
  boost::asio::awaitable<Result<int64_t>> DeleteSession(const std::string& id) override;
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
  // Takes the id by value, since it outlives the call in the queued work.
  void MarkDelivered(std::string message_id) override;
  boost::asio::awaitable<Result<std::vector<PendingDelivery>>> LoadPendingDeliveries(int64_t after, int64_t through,
                                                                                     size_t limit) override;
  // Blocks until the database thread has run it, so a call from that thread would wait for itself
  // forever; the same goes for Drain.
  Result<Waiting> WaitingNow() override;
  void Drain() override;
  const CommitStats& Commits() const override { return db_->Stats(); }

  // The executor itself, for tests and tools that run their own statements.
  Database& Db() { return *db_; }

 private:
  // Keeps alive what the references from Commits and Db point to.
  std::shared_ptr<Database> db_;
};

}  // namespace quorvel
