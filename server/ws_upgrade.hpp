#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "server/http_request.hpp"
#include "server/response_writer.hpp"
#include "server/ws_conn.hpp"
#include "server/ws_upgrader.hpp"

namespace quorvel {

// Why an upgrade request is refused.
struct UpgradeRefusal {
  int status;
  std::string_view description;  // for the log
};

// The upgrade policy's checks on the request, in order: upgrade tokens,
// method, version, origin, key. None when the request may be upgraded.
std::optional<UpgradeRefusal> CheckUpgradeRequest(const RequestMessage& req);

// The answer to a refused upgrade: the status, "Sec-Websocket-Version: 13"
// and the reason phrase as a plain-text body.
void WriteUpgradeRefusal(ResponseWriter& w, int status);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// Takes the connection over from HTTP for a request that passed
// CheckUpgradeRequest: writes the 101 answer and starts the WebSocket
// connection with the upgrade settings and `read_limit` (0: none). The
// socket's executor must be the connection's strand.
boost::asio::awaitable<Result<std::shared_ptr<WSConn>>> AcceptUpgrade(boost::asio::ip::tcp::socket socket,
                                                                      std::string remote_addr,
                                                                      const RequestMessage& req,
                                                                      const WSUpgrader& settings,
                                                                      uint64_t read_limit);

}  // namespace quorvel
