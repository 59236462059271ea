#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/session.hpp"
#include "core/uuid.hpp"
#include "log/logger.hpp"
#include "server/net/async_mutex.hpp"
#include "server/net/out_queue.hpp"
#include "server/relay/pending_reply.hpp"

namespace quorvel {

struct WebServer;
class WSConn;

// One visitor's connection on the visitor channel. Its read loop handles the
// visitor's frames one at a time (handshakes, messages); its write loop is
// the only writer of data frames and pings, sending what other parts queue
// on Out. Both run on the connection's strand.
class WSWebConn : public std::enable_shared_from_this<WSWebConn> {
 public:
  WSWebConn(WebServer* server, std::shared_ptr<WSConn> conn, std::shared_ptr<OutQueue> out);

  // The session this connection opened last; none before a handshake. Only
  // the read loop replaces it.
  std::shared_ptr<quorvel::Session> Session;
  WebServer* Server;
  std::shared_ptr<WSConn> Conn;
  std::shared_ptr<OutQueue> Out;
  quorvel::Logger Logger;

  // Runs the connection until its reading ends, then takes it out of the
  // hub. The caller closes Out afterwards.
  boost::asio::awaitable<void> Listen();
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop();

  // One frame from the visitor: a handshake command or a message.
  boost::asio::awaitable<Status> ParseIncoming(std::string text);

  boost::asio::awaitable<Status> CreateSession(std::string client_key);
  boost::asio::awaitable<Status> LoadSession(std::string argument);
  // `stored` is false for a session made just now, whose row is written
  // only afterwards: it has no history to look up.
  boost::asio::awaitable<Status> OpenSession(std::shared_ptr<quorvel::Session> session, std::string client_key,
                                             bool stored = true);
  // Up to 30 messages of the session, newest first, plain and unattached.
  boost::asio::awaitable<Result<std::vector<Message>>> LoadRecentMessages(bool stored = true);

  boost::asio::awaitable<Status> CreateIncomingMessage(std::string content, uint64_t seq_num, std::string metadata,
                                                       std::vector<uint8_t> salt);
  // A backend's reply to this connection's session: numbered, sealed and
  // given room on Out; committing the result stores and queues it. Called
  // from other connections' coroutines.
  boost::asio::awaitable<Result<PendingReply>> CreateOutgoingMessage(std::string content, std::string metadata);

 private:
  friend class Hub;

  // The sessions the hub routes to this connection; kept by the hub.
  std::vector<Uuid> bound_sessions_;
  // Guards Session, Logger and the session's SeqOut against replies that
  // arrive through other connections. Held across co_await, so it is async.
  AsyncMutex lock_;
};

// Runs a visitor connection upgraded on the public listener to its end.
boost::asio::awaitable<void> ServeVisitorChannel(WebServer& server, std::shared_ptr<WSConn> conn);

}  // namespace quorvel
