/*
 * Passes a message to the connection that serves a session, or fails when there is none.
 */
#include "server/web_server.hpp"
#include "server/ws_web_conn.hpp"

namespace quorvel {

boost::asio::awaitable<Result<PendingReply>> WebServer::SendTo(std::string content, std::string metadata, Uuid session_id) {
  std::shared_ptr<WSWebConn> conn;
  {
    // The copied shared_ptr keeps the connection alive after the lock is released, before the
    // co_await.
    std::lock_guard lock(ClientConnsLock);
    if (auto it = ClientConns.find(session_id); it != ClientConns.end()) conn = it->second;
  }
  if (!conn) co_return Error("Cannot find connection for session: " + session_id.String());
  co_return co_await conn->CreateOutgoingMessage(std::move(content), std::move(metadata));
}

}  // namespace quorvel
