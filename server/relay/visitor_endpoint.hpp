#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "server/net/async_mutex.hpp"

namespace quorvel {

// What the switchboard needs of a visitor's connection to hand it replies:
// the connection's order (its lock, held from before a reply is numbered
// until it is queued, so that one session's replies go out in their numbers'
// order) and its session's key (the reply is sealed by the connection, which
// alone holds it).
class VisitorEndpoint {
 public:
  virtual ~VisitorEndpoint() = default;

  // The connection's lock, if `session` is still the session open on it and
  // the connection has not ended; none otherwise, and the reply waits in the
  // session's history.
  virtual boost::asio::awaitable<std::optional<AsyncMutex::Guard>> HoldFor(const Uuid& session) = 0;
  // With the lock of HoldFor held: seals a stored reply with the session's
  // key and queues it for the visitor.
  virtual Status SealAndQueue(Message reply) = 0;
  // The relay lets the connection go: another relay's visitor took its
  // session over, or the relay is shutting down. Safe from any thread.
  virtual void GoAway() = 0;
};

}  // namespace quorvel
