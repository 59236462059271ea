#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "server/net/async_mutex.hpp"

namespace quorvel {

// The stream a reply ends: its tag for the visitor's client, and the
// backend's id for the backend's "delivered" event. Both empty for a reply
// that ends none.
struct StreamEnd {
  std::string Tag;
  std::string Id;
};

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
  virtual Status SealAndQueue(Message reply, const StreamEnd& ends) = 0;
  // With the lock of HoldFor held: a piece of a stream (`whole`: the text so
  // far, replacing what the visitor was shown) and the backend's typing, for
  // a visitor whose client takes them; nothing for one whose client does not.
  virtual Status QueueStreamPiece(const std::string& tag, std::string_view text, bool whole) = 0;
  virtual void QueueTyping(bool typing) = 0;
  // The relay lets the connection go: another relay's visitor took its
  // session over, or the relay is shutting down. Safe from any thread.
  virtual void GoAway() = 0;
};

}  // namespace quorvel
