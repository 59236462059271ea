#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace quorvel {

struct WebServer;
class WSConn;

// Where an upgraded connection goes: each runs on the connection's strand
// and returns when the connection is done with. A fault that escapes ends
// only this connection and is reported like any request handler's.

// A visitor connection on the public listener.
boost::asio::awaitable<void> ServePublicWS(WebServer& server, std::shared_ptr<WSConn> conn);

// A backend connection on the internal listener.
boost::asio::awaitable<void> ServeInternalWS(WebServer& server, std::shared_ptr<WSConn> conn);

}  // namespace quorvel
