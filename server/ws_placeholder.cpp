// Stand-in for the two WebSocket channels until they exist: an upgraded
// connection on either listener is closed at once with status 1001 (going
// away). This file goes when the channels take over ServePublicWS and
// ServeInternalWS.
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/ws_conn.hpp"
#include "server/ws_handoff.hpp"

namespace quorvel {

namespace {

boost::asio::awaitable<void> CloseGoingAway(std::shared_ptr<WSConn> conn) {
  namespace websocket = boost::beast::websocket;
  // A peer that never answers the close frame must not hold the connection.
  conn->Ws().set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
  co_await conn->Ws().async_close(websocket::close_code::going_away,
                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  conn->Close();
}

}  // namespace

boost::asio::awaitable<void> ServePublicWS(WebServer&, std::shared_ptr<WSConn> conn) {
  return CloseGoingAway(std::move(conn));
}

boost::asio::awaitable<void> ServeInternalWS(WebServer&, std::shared_ptr<WSConn> conn) {
  return CloseGoingAway(std::move(conn));
}

}  // namespace quorvel
