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
#include "server/upgrade_policy.hpp"
#include "server/ws_conn.hpp"
#include "server/ws_upgrader.hpp"

namespace quorvel {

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
