#include "server/net/ws_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string UpgradeAnswer(const RequestMessage& req) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer += WebSocketAccept(req[http::field::sec_websocket_key]);
  answer += "\r\n\r\n";
  return answer;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WSConn>>> AcceptUpgrade(asio::ip::tcp::socket socket, std::string remote_addr,
                                                               const RequestMessage& req,
                                                               const WSUpgrader& settings) {
  const std::string_view key = req[http::field::sec_websocket_key];
  const std::string answer = UpgradeAnswer(req);
  auto conn = std::make_shared<WSConn>(std::move(socket), std::move(remote_addr), settings.Counts);
  WSTransport& transport = conn->Ws().next_layer();
  if (auto [ec, n] = co_await asio::async_write(transport.next_layer(), asio::buffer(answer), kTuple); ec) {
    co_return Error("websocket: writing the handshake answer: " + ec.message());
  }

  // The layer's accept step opens the connection; its own answer goes
  // nowhere. It gets a request of its own because it checks more strictly
  // than the policy (one exact version value, a Host header).
  http::request<http::empty_body> opening{http::verb::get, "/", 11};
  opening.set(http::field::host, "-");
  opening.set(http::field::connection, "upgrade");
  opening.set(http::field::upgrade, "websocket");
  opening.set(http::field::sec_websocket_key, key);
  opening.set(http::field::sec_websocket_version, "13");
  transport.DropWrites(true);
  auto [ec] = co_await conn->Ws().async_accept(opening, kTuple);
  transport.DropWrites(false);
  if (ec) co_return Error("websocket: starting the connection: " + ec.message());

  auto& ws = conn->Ws();
  // Deadlines and pings are the channels' own.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Every message goes out as one final frame.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(settings.WriteBufferSize);
  ws.read_message_max(settings.ReadLimit);
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<WSEventConn>>> AcceptEventUpgrade(asio::ip::tcp::socket socket,
                                                                         std::string remote_addr,
                                                                         const RequestMessage& req,
                                                                         const WSUpgrader& settings) {
  const std::string answer = UpgradeAnswer(req);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kTuple); ec) {
    co_return Error("websocket: writing the handshake answer: " + ec.message());
  }
  co_return std::make_shared<WSEventConn>(std::move(socket), std::move(remote_addr), settings.ReadLimit,
                                          settings.Counts);
}

}  // namespace quorvel
