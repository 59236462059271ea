#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/session.hpp"
#include "core/uuid.hpp"
#include "server/net/async_mutex.hpp"
#include "server/store/rows.hpp"

namespace quorvel {

struct WebServer;
class WSWebConn;

// A backend's reply on its way to being stored and sent.
//
// The reply takes its number from the session's row in the transaction that
// stores it (seq_out raised and read back in one statement), so that replies
// are numbered once whatever else writes to the session. It is sealed and
// queued only after the commit: nothing unstored is ever sent.
//
// To a live connection, the reply holds that connection's lock from before
// its transaction until it is queued, so the replies of one connection are
// numbered, stored and queued in order, and a backend's next reply can be
// read while this one waits for its commit (group commits). The queue is
// offered the reply without waiting: a visitor that does not keep up is
// let go and finds the reply in its history.
//
// To a session without a live connection (a page being reloaded, a visitor
// between two connections), the reply is stored for later and comes in the
// history when the visitor resumes; only a session that does not exist is
// refused.
class PendingReply {
 public:
  // A reply to a live connection, whose lock `guard` holds; stored under the
  // connection's current session.
  PendingReply(std::shared_ptr<WSWebConn> conn, AsyncMutex::Guard guard, std::string content, std::string metadata);
  // A reply to a session without a live connection.
  PendingReply(WebServer& server, Uuid session, std::string content, std::string metadata);
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply() = default;

  // Stores the reply and its session's raised counter in one transaction,
  // then seals and queues it on a live connection. On failure nothing is
  // stored or queued. Releases the connection's lock when the reply goes.
  boost::asio::awaitable<Status> Commit();

  // The bytes this reply holds, for the backend's bound on replies in flight.
  size_t Bytes() const { return content_.size() + metadata_.size(); }

 private:
  WebServer* server_;
  // Declared before the guard, destroyed after it: the lock belongs to it.
  std::shared_ptr<WSWebConn> conn_;
  AsyncMutex::Guard guard_;
  std::shared_ptr<Session> session_;  // the live connection's session
  Uuid session_id_;
  std::string content_;
  std::string metadata_;
};

}  // namespace quorvel
