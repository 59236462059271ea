#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "log/logger.hpp"
#include "log/metric.hpp"
#include "server/net/redis_client.hpp"
#include "server/relay/readiness.hpp"

namespace quorvel {

// Replies between relays joined by Redis. Each relay listens on one channel
// per session bound on it (while it is bound); a backend's reply for a
// session bound elsewhere is stored by the backend's relay, then published
// on the session's channel, and the relay holding the session seals it and
// queues it for its visitor. A relay that binds a session announces it on
// the channel first, and any other relay holding that session drops it: the
// later connection takes the session over, wherever the older one is.
//
// Every Redis call runs on one strand; Bind and Unbind may come from any
// thread. While Redis is away, local sessions work as before, forwarded
// replies wait in the database for the visitor's next history, and the
// relay reports not ready.
class ReplyRouter {
 public:
  // What the router hands back to its relay.
  struct Hooks {
    // Another relay's visitor took `session` over: it is no longer live here.
    std::function<void(const Uuid& session)> evict;
    // A reply another relay stored, for a session that may be live here.
    std::function<boost::asio::awaitable<void>(Message reply)> deliver;
  };

  ReplyRouter(boost::asio::io_context& io, RedisUrl url, quorvel::Logger logger, Readiness& readiness, Hooks hooks);
  ~ReplyRouter();
  ReplyRouter(const ReplyRouter&) = delete;
  ReplyRouter& operator=(const ReplyRouter&) = delete;

  // Connects; the destructor disconnects (with the loops stopped).
  void Start();

  // The session is bound here from now on / no longer.
  void Bind(const Uuid& session);
  void Unbind(const Uuid& session);

  // A stored reply for a session not bound here, to the relay that has it:
  // true when one did, false when none listens.
  boost::asio::awaitable<Result<bool>> Forward(const Message& reply);

  bool Up() const { return client_.Up(); }
  const Counter& Forwarded() const { return forwarded_; }
  const Counter& Received() const { return received_; }
  const RedisClient& Client() const { return client_; }

 private:
  void OnMessage(std::string_view channel, std::string_view payload);

  quorvel::Logger logger_;
  Readiness& readiness_;
  Hooks hooks_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  // This relay's name in the announcements, new at each start.
  std::string relay_;
  RedisClient client_;
  Counter forwarded_;
  Counter received_;
};

}  // namespace quorvel
