#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "log/logger.hpp"
#include "server/net/unfinished_bytes.hpp"
#include "server/net/wake_list.hpp"
#include "server/relay/backlog.hpp"
#include "server/relay/channel_timing.hpp"
#include "server/relay/connection_set.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/pending_reply.hpp"
#include "server/relay/readiness.hpp"
#include "server/relay/relay_metrics.hpp"
#include "server/relay/visitor_limits.hpp"
#include "server/store/open_store.hpp"
#include "server/store/store.hpp"

namespace quorvel {

// Stored visitor messages on their way to a backend.
using MessageChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Message>)>;

// Room on MsgHandler: visitor messages wait here while no backend takes them.
inline constexpr size_t kMsgHandlerRoom = 16;

// The context that every connection of both channels shares: one per relay.
class ReplyRouter;

struct WebServer {
  WebServer();
  ~WebServer();

  // The live visitor connection of each session: where replies go.
  quorvel::Hub Hub;
  std::unique_ptr<MessageChannel> MsgHandler;
  // The backends' write loops, poked whenever a message goes on MsgHandler
  // or the backlog has a page.
  WakeList MsgHandlerReaders;
  // What an earlier run left waiting for a backend; taken before MsgHandler.
  quorvel::Backlog Backlog;
  // Every live connection of both channels, for a shutdown.
  ConnectionSet Connections;
  // Set once a shutdown has begun.
  std::atomic<bool> ShuttingDown = false;
  RelayMetrics Metrics;
  quorvel::Readiness Ready;
  std::shared_ptr<Store> DB;
  std::string DbName;
  // Set: the store is PostgreSQL at this address, and DbName is unused.
  std::string DatabaseUrl;
  size_t DatabaseConnections = kDefaultPgConnections;
  quorvel::Logger Logger;
  ChannelTiming Timing;
  VisitorLimits Limits;
  // Bytes each session stored today, against Limits.MaxSessionBytesPerDay.
  SessionQuota Quota;
  // Bytes of visitor messages still arriving, against
  // Limits.MaxUnfinishedBytes.
  UnfinishedBytes UnfinishedVisitorBytes;
  // Relays joined by Redis: replies for sessions bound on another relay.
  std::unique_ptr<ReplyRouter> Router;

  // Opens the store (PostgreSQL at DatabaseUrl when it is set, else the
  // SQLite file DbName) and brings its schema up to date; on success DB
  // holds it.
  Status ConnectDB();

  // Routes a backend's reply to the session's live connection, or to the
  // store for later when the session has none; the caller commits the
  // result, which stores it and sends it to a live connection.
  boost::asio::awaitable<Result<PendingReply>> SendTo(std::string content, std::string metadata, Uuid session_id);
};

}  // namespace quorvel
