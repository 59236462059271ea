#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/logger.hpp"
#include "server/net/http_limits.hpp"
#include "server/net/origin_list.hpp"
#include "server/net/router.hpp"
#include "server/net/traffic.hpp"
#include "server/net/trusted_proxies.hpp"
#include "server/net/ws_behavior.hpp"

namespace quorvel {

class WSEventConn;

// Starts an upgraded connection's channel, on the connection's strand, and
// returns; the channel keeps the connection for as long as it lives. The
// request's target (path and query) comes with it: a channel may take
// options from its query.
using ChannelHandler = std::function<void(std::shared_ptr<WSEventConn>, std::string_view target)>;

// What one HTTP listener serves, and how.
struct HttpListener {
  Router router;
  // Where connections upgraded on an upgrade route go, how they behave, and
  // where they count their message bytes (none counts nothing).
  ChannelHandler channel;
  WSBehavior behavior;
  Traffic* traffic = nullptr;
  HttpTiming timing;
  quorvel::Logger logger;
  // The record that reports a refused or failed upgrade.
  std::string upgrade_failure_record = "upgrade error";
  // Pages of other sites that may upgrade here.
  OriginList allowed_origins;
  // Proxies whose X-Forwarded-For names an upgraded peer's address.
  TrustedProxies trusted_proxies;
};

// Serves one accepted connection: one request after another (keep-alive)
// until the peer leaves, an answer closes the connection, or the connection
// is upgraded and handed to its WebSocket channel. A fault raised while a
// request is served is reported to the error log and ends only this
// connection. Runs on the socket's executor, a strand of the connection's own.
boost::asio::awaitable<void> ServeHttpConnection(boost::asio::ip::tcp::socket socket, const HttpListener& listener,
                                                 std::string remote_addr);

// Writes "http: panic serving <remote>: <fault>" and the faulting call stack
// to the error log.
void ReportHandlerFault(std::string_view remote_addr, std::exception_ptr fault);

}  // namespace quorvel
