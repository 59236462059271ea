#include "server/relay/web_server.hpp"

#include <boost/asio/system_executor.hpp>

#include "server/relay/reply_router.hpp"
#include "server/relay/ws_web_conn.hpp"
#include "server/store/open_store.hpp"

namespace quorvel {

// The queue's executor only runs completions of operations that bring none of
// their own; every coroutine brings its own, so the process-wide system
// executor serves and outlives every I/O context.
WebServer::WebServer()
    : MsgHandler(std::make_unique<MessageChannel>(boost::asio::system_executor(), kMsgHandlerRoom)) {}

WebServer::~WebServer() = default;

Status WebServer::ConnectDB() {
  Result<std::shared_ptr<Store>> db = OpenStore(DbName, DatabaseUrl, DatabaseConnections);
  if (!db) return db.Err();
  DB = std::move(*db);
  return std::nullopt;
}

boost::asio::awaitable<Result<PendingReply>> WebServer::SendTo(std::string content, std::string metadata,
                                                               Uuid session_id) {
  if (std::shared_ptr<WSWebConn> conn = Hub.Route(session_id)) {
    std::optional<PendingReply> live = co_await conn->CreateOutgoingMessage(content, metadata);
    if (live) co_return std::move(*live);
  }
  // No live connection, or one that ended meanwhile: the reply is stored for
  // when the visitor comes back (refused there if the session does not
  // exist).
  co_return PendingReply(*this, session_id, std::move(content), std::move(metadata));
}

}  // namespace quorvel
