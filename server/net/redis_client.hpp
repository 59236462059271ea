#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "log/metric.hpp"
#include "server/net/redis_url.hpp"

namespace quorvel {

struct RedisClientOptions {
  // Waits between attempts to connect, doubling from the first to the last.
  std::chrono::milliseconds backoff_first{100};
  std::chrono::milliseconds backoff_last{5000};
  // A connection not connected, logged in and subscribed this long after
  // it was begun is dropped and begun again.
  std::chrono::milliseconds connect_timeout{5000};
  // A command connection whose oldest publish waits longer than this for
  // its reply is taken for dead: a server that stopped answering, or a
  // network that lost the way to it, would otherwise hold every publish
  // until TCP gives up, many minutes later.
  std::chrono::milliseconds reply_timeout{5000};
  // Publishes waiting for their replies at most; more fail at once, so a
  // slow server costs bounded memory.
  size_t max_waiting_publishes = 10000;
};

// The cluster mode's link to Redis: PUBLISH for sending, and a set of
// channels it listens to.
//
// Two connections, since a subscribed connection takes no other commands:
// one for PUBLISH, one for SUBSCRIBE. Both are hiredis async contexts driven
// by the executor; nothing waits on the network with the loop held.
//
// - Publishes are written as they come and pipelined: many coroutines
//   publishing at once each wait for their own reply, not for each
//   other's round trips. While the command connection is down a publish
//   fails at once; nothing is queued for later.
// - The wanted channels are subscribed whenever the subscription
//   connection comes (back) up; messages on other channels, also ones in
//   flight when a channel was unsubscribed, are not delivered.
// - A connection that drops, cannot connect, is refused by AUTH or SELECT,
//   or stops answering is made again after a backoff, for as long as the
//   client runs.
// - Handlers run on the executor, from a posted step of their own, never
//   inside hiredis: they may call anything here, Stop and destruction
//   included. Nothing of the client calls them after Stop.
//
// Threads: every call but the figures (Up and the counters) must be made on
// the executor, or before anything runs it; with an io_context run by
// several threads the executor must be a strand.
class RedisClient {
 public:
  using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;
  using StateHandler = std::function<void(bool up)>;

  RedisClient(boost::asio::any_io_executor executor, RedisUrl url, RedisClientOptions options = {});
  // Stops.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Set before Start: messages on wanted channels, and every change of Up.
  void OnMessage(MessageHandler handler);
  void OnStateChange(StateHandler handler);

  // Begins connecting both connections.
  void Start();
  // Disconnects both for good. Publishes still waiting fail; no handler
  // runs afterwards. A stopped client does not start again.
  void Stop();

  // PUBLISH: how many subscribers received the payload. Fails with the
  // reason when Redis is down, the reply does not come, or too many
  // publishes wait. Cancelling the awaiting coroutine does not cancel the
  // publish.
  boost::asio::awaitable<Result<int64_t>> Publish(std::string channel, std::string payload);

  // Adds or removes a wanted channel; taken to Redis at once when the
  // subscription connection is there, or when it comes up.
  void Subscribe(std::string channel);
  void Unsubscribe(std::string channel);

  // Both connections are up, and the subscription one subscribed to what
  // was wanted when it came up. Readable on any thread.
  bool Up() const;
  // Why a connection last failed, "" before any failure.
  const std::string& LastError() const;

  // Attempts to connect again after a drop or a failure; publishes that
  // failed for any reason. Readable on any thread.
  const Counter& ReconnectAttempts() const;
  const Counter& FailedPublishes() const;

 private:
  struct Impl;
  // Shared with the handlers of timers, look-ups and posted steps, which
  // hold it weakly and find it gone after destruction.
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel
