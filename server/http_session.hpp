#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/assets.hpp"
#include "server/router.hpp"

namespace quorvel {

struct WebServer;

// What one HTTP listener serves.
struct HttpListener {
  WebServer& server;
  const Router& router;
  const AssetsHandler* assets;  // for Route::kAssets; null when unrouted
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
