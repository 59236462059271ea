#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "server/net/async_mutex.hpp"

namespace quorvel {

// One turn at a time per session, given in the order asked for. A reply
// forwarded to another relay is numbered, stored and published within its
// session's turn, so that the session's replies leave in their numbers'
// order even when their transactions run side by side on several database
// connections and finish in any order.
//
// A session's entry lives while a turn is held or awaited, so the table
// holds only sessions with replies under way. Turns keep the table alive:
// one still held by a coroutine destroyed at teardown finds it there.
class SessionTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    // Gives the turn to the next in line.
    ~Turn();

   private:
    friend class SessionTurns;
    struct Table;
    Turn(std::shared_ptr<Table> table, const Uuid& session, std::shared_ptr<AsyncMutex> mu)
        : table_(std::move(table)), session_(session), mu_(std::move(mu)) {}

    std::shared_ptr<Table> table_;
    Uuid session_;
    std::shared_ptr<AsyncMutex> mu_;
    // Released before the entry is let go of.
    std::optional<AsyncMutex::Guard> guard_;
  };

  explicit SessionTurns(boost::asio::any_io_executor executor);

  // Waits for the session's turn, behind every turn asked for before.
  boost::asio::awaitable<Turn> Take(const Uuid& session);

  // Sessions with a turn held or awaited.
  size_t Size() const;

 private:
  std::shared_ptr<Turn::Table> table_;
};

}  // namespace quorvel
