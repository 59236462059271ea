#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/session.hpp"
#include "server/net/async_mutex.hpp"
#include "server/store/db_rows.hpp"

namespace quorvel {

class WSWebConn;

// A backend's reply that has its number and its sealed text, and holds the
// visitor connection's lock: what is left is to store it and queue it.
// Splitting there lets a backend's next reply be read while this one waits
// for its commit, so one backend's replies share group commits; replies to
// one connection still go one at a time (the lock), so they are numbered,
// stored and queued in order.
//
// Nothing here waits for the visitor: a reply is stored, then offered to the
// visitor's queue. A visitor whose queue is over its byte bound is not
// keeping up; it is closed, and finds the reply in its history when it
// resumes. So one visitor that reads slowly never holds up a backend's
// replies to anyone else.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<WSWebConn> conn, AsyncMutex::Guard guard, std::shared_ptr<Session> session,
               MessageRow row, std::string sealed, std::string json);
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply() = default;

  // Stores the reply and its session's raised counter in one transaction,
  // then queues it. On failure nothing is stored or queued, and the
  // session's counter in memory is as it was. Releases the connection's
  // lock when the reply goes.
  boost::asio::awaitable<Status> Commit();

  // The bytes this reply holds, for the backend's bound on replies in flight.
  size_t Bytes() const { return row_.Content.size() + json_.size(); }

 private:
  // Declared first, destroyed last: the lock below belongs to it.
  std::shared_ptr<WSWebConn> conn_;
  AsyncMutex::Guard guard_;
  std::shared_ptr<Session> session_;
  MessageRow row_;
  std::string sealed_;
  std::string json_;
};

}  // namespace quorvel
