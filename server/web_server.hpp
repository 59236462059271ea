#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/error.hpp"
#include "core/message.hpp"
#include "core/uuid.hpp"
#include "logger.hpp"
#include "server/channel_timing.hpp"
#include "server/database.hpp"
#include "server/http_limits.hpp"
#include "server/pending_reply.hpp"
#include "server/wake_list.hpp"
#include "server/ws_upgrader.hpp"

namespace quorvel {

class WSWebConn;

// Stored visitor messages on their way to a backend.
using MessageChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Message>)>;

// Room on MsgHandler: visitor messages wait here while no backend takes them.
inline constexpr size_t kMsgHandlerRoom = 16;

// The server context: one per process, shared by every connection.
struct WebServer {
  WebServer();

  std::string Host;
  uint64_t Port = 0;
  std::string InternalWSHost;
  uint64_t InternalWSPort = 0;
  // The live visitor connection of each session: where replies go.
  std::unordered_map<Uuid, std::shared_ptr<WSWebConn>> ClientConns;
  // Guards ClientConns, for one map operation at a time; never held across
  // a suspension.
  std::mutex ClientConnsLock;
  std::unique_ptr<MessageChannel> MsgHandler;
  // The backends' write loops, poked whenever a message goes on MsgHandler.
  WakeList MsgHandlerReaders;
  WSUpgrader Upgrader;
  std::shared_ptr<Database> DB;
  std::string DbName;
  quorvel::Logger Logger;
  ChannelTiming Timing;
  // Bounds on HTTP clients of both listeners, up to an upgrade.
  HttpTiming Http;

  // Connects the database, then serves the internal and the public listener
  // for the rest of the process's life. Returns only when the process must
  // end, with its exit status: 1 when the database cannot be connected or a
  // listener cannot start or stops serving (its error record written). A
  // fault raised on the way, or escaping an accept loop, leaves Open as an
  // exception on the calling thread, for the fault guard.
  [[nodiscard]] int Open();

  // Opens the database file DbName and brings its schema up to date; on
  // success DB holds the handle.
  Status ConnectDB();

  // Routes a backend's reply to the session's live connection, where it is
  // numbered, sealed and given room; the caller commits the result.
  boost::asio::awaitable<Result<PendingReply>> SendTo(std::string content, std::string metadata, Uuid session_id);
};

}  // namespace quorvel
