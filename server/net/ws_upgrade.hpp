#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "server/net/http_request.hpp"
#include "server/net/traffic.hpp"
#include "server/net/ws_behavior.hpp"
#include "server/net/ws_event_conn.hpp"

namespace quorvel {

// Takes the connection over from HTTP for a request that passed
// CheckUpgradeRequest: writes the 101 answer and makes the WebSocket
// connection, which behaves as `behavior` says and counts its message bytes
// in `traffic` (none counts nothing). The socket's executor must be the
// connection's strand.
boost::asio::awaitable<Result<std::shared_ptr<WSEventConn>>> AcceptUpgrade(boost::asio::ip::tcp::socket socket,
                                                                           std::string remote_addr,
                                                                           const RequestMessage& req,
                                                                           const WSBehavior& behavior,
                                                                           Traffic* traffic);

}  // namespace quorvel
