#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "server/net/http_request.hpp"
#include "server/net/upgrade_policy.hpp"
#include "server/net/ws_conn.hpp"
#include "server/net/ws_event_conn.hpp"
#include "server/net/ws_upgrader.hpp"

namespace quorvel {

// Takes the connection over from HTTP for a request that passed
// CheckUpgradeRequest: writes the 101 answer and starts the WebSocket
// connection with the listener's upgrade settings. The socket's executor
// must be the connection's strand.
boost::asio::awaitable<Result<std::shared_ptr<WSConn>>> AcceptUpgrade(boost::asio::ip::tcp::socket socket,
                                                                      std::string remote_addr,
                                                                      const RequestMessage& req,
                                                                      const WSUpgrader& settings);

// The same, for a listener whose connections are driven by events.
boost::asio::awaitable<Result<std::shared_ptr<WSEventConn>>> AcceptEventUpgrade(boost::asio::ip::tcp::socket socket,
                                                                                std::string remote_addr,
                                                                                const RequestMessage& req,
                                                                                const WSUpgrader& settings);

}  // namespace quorvel
