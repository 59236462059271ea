#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/store/commit_stats.hpp"
#include "server/store/rows.hpp"

namespace quorvel {

// Where a relay keeps its sessions and messages: the relay's storage
// operations, each one all or nothing. Two stores implement it: a SQLite
// file for a single relay (SqliteStore) and PostgreSQL for relays that share
// their data (PgStore). The coroutines never hold the awaiting I/O thread:
// the work runs on the store's own threads.
class Store {
 public:
  virtual ~Store() = default;

  // "sqlite" or "postgresql", for the start-up line and the metrics.
  virtual std::string_view Kind() const = 0;

  virtual boost::asio::awaitable<Status> CreateSession(const SessionRow& row) = 0;
  // std::nullopt when there is no such session.
  virtual boost::asio::awaitable<Result<std::optional<SessionRow>>> FindSession(const std::string& id) = 0;

  // Stores a visitor's message with its session's raised seq_in_max and its
  // record among the messages waiting for a backend. When the session's
  // seq_in_max is already at or above the message's number (stored before,
  // maybe through another connection) nothing is written and the stored
  // seq_in_max comes back. `handing` says who writes it to a backend: this
  // relay; in a shared store, any relay with backends; or, while an
  // operator holds its conversation, nobody (it gets no waiting record).
  virtual boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreVisitorMessage(
      const MessageRow& row, Handing handing = Handing::kHere) = 0;
  // Numbers a reply with its session's next seq_out and stores it; the
  // number, or std::nullopt when there is no such session. `row.SeqNum` is
  // ignored.
  virtual boost::asio::awaitable<Result<std::optional<uint64_t>>> StoreReply(const MessageRow& row) = 0;

  // The kRecentMessages newest messages, newest first; contents above
  // `inline_limit` bytes are left for LoadMessageContent.
  virtual boost::asio::awaitable<Result<std::vector<HistoryRow>>> LoadRecentMessages(const std::string& session_id,
                                                                                     size_t inline_limit) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> LoadMessageContent(const std::string& id) = 0;
  // One stored message with its content; std::nullopt when there is none.
  virtual boost::asio::awaitable<Result<std::optional<MessageRow>>> FindMessage(const std::string& id) = 0;

  // Deletes a session with its messages; how many messages went.
  virtual boost::asio::awaitable<Result<int64_t>> DeleteSession(const std::string& id) = 0;
  // One step of the retention sweep (see SweepExpiredSessions).
  virtual boost::asio::awaitable<Result<SweepStep>> SweepExpired(std::chrono::system_clock::time_point cutoff,
                                                                 const std::string& after, size_t limit) = 0;

  // ---- For the operators' console.

  // The `limit` conversations with the newest messages, newest first.
  virtual boost::asio::awaitable<Result<std::vector<ConversationRow>>> ListConversations(size_t limit) = 0;
  // One conversation; std::nullopt for a session without messages.
  virtual boost::asio::awaitable<Result<std::optional<ConversationRow>>> FindConversation(
      const std::string& session_id) = 0;
  // Up to `limit` messages of a session, whole, newest first: the newest
  // ones when `before` is empty, else those before the message `before`.
  virtual boost::asio::awaitable<Result<std::vector<MessageRow>>> LoadMessagesBefore(const std::string& session_id,
                                                                                     const std::string& before,
                                                                                     size_t limit) = 0;
  // The held conversations: session id and operator.
  virtual boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> LoadHolders() = 0;
  // `holder` holds the session from now on; empty: nobody does. False for
  // an unknown session.
  virtual boost::asio::awaitable<Result<bool>> SetHolder(const std::string& session_id, const std::string& holder) = 0;

  // A write transaction of nothing: fails while the store cannot write.
  virtual boost::asio::awaitable<Status> Probe() = 0;

  // The message is written to a backend: its waiting record goes. Nobody
  // waits for it. A failure leaves the record: a shared store removes it
  // once it can and meanwhile keeps it from the other relays; a store of one
  // relay offers the message again after a restart.
  virtual void MarkDelivered(std::string message_id) = 0;
  // Waiting records after position `after` up to `through`, oldest first.
  virtual boost::asio::awaitable<Result<std::vector<PendingDelivery>>> LoadPendingDeliveries(int64_t after,
                                                                                             int64_t through,
                                                                                             size_t limit) = 0;

  // Blocking calls, for start-up and shutdown only, never from an I/O
  // thread that serves channels.
  struct Waiting {
    int64_t LastPosition = 0;
    int64_t Count = 0;
  };
  virtual Result<Waiting> WaitingNow() = 0;

  // Relays sharing one store hand waiting messages to each other: a relay
  // with backends claims them (each message for one relay at a time, the
  // claim running out if that relay dies) and writes them to its backends.
  // A store of one relay shares nothing and has nothing to claim.
  virtual bool Shared() const { return false; }
  virtual boost::asio::awaitable<Result<std::vector<PendingDelivery>>> ClaimWaiting(size_t limit);
  // From now on `on_waiting` is called (on a store thread) whenever waiting
  // messages may be there to claim. This relay's claims hold while
  // `holding` says it has backends.
  virtual void WatchWaiting(std::function<void()> on_waiting, std::function<bool()> holding);
  // Blocking, for a shutdown: what this relay claimed and did not write goes
  // back to the others at once.
  virtual void ReleaseClaims() {}
  // Returns once the work handed over before has finished.
  virtual void Drain() = 0;

  // Commit times and group sizes, for the metrics.
  virtual const CommitStats& Commits() const = 0;
};

}  // namespace quorvel
