#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/net/async_mutex.hpp"
#include "server/store/db_rows.hpp"
#include "server/net/out_queue.hpp"

namespace quorvel {

class WSWebConn;

// A backend's reply that has its number, its sealed text and its room on the
// visitor's Out, and holds the visitor connection's lock: what is left is to
// store it and queue it. Splitting there lets a backend's next reply be read
// while this one waits for its commit, so one backend's replies share group
// commits; replies to one session still go one at a time (the lock).
class PendingReply {
 public:
  PendingReply(std::shared_ptr<WSWebConn> conn, AsyncMutex::Guard guard, OutQueue::Slot slot, MessageRow row,
               std::string sealed, std::string json);
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply() = default;

  // Stores the reply and its session's raised counter in one transaction,
  // then queues it; on failure nothing is stored or queued and the room is
  // given back. Releases the connection's lock when the reply goes.
  boost::asio::awaitable<Status> Commit();

 private:
  // Declared first, destroyed last: the lock below belongs to it.
  std::shared_ptr<WSWebConn> conn_;
  AsyncMutex::Guard guard_;
  OutQueue::Slot slot_;
  MessageRow row_;
  std::string sealed_;
  std::string json_;
};

}  // namespace quorvel
