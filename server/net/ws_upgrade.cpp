/*
 * Finishes the opening handshake and hands the socket on. The 101 answer is built from the
 * request's key and written whole before the socket moves into the new connection, so nothing the
 * connection sends can precede it.
 */
#include "server/net/ws_upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/net/upgrade_policy.hpp"

namespace quorvel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Makes co_await return the error code as a value instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Written here rather than by a WebSocket library: the answer carries no
// Server header and nothing else that was not asked for.
std::string UpgradeAnswer(const RequestMessage& req) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer += WebSocketAccept(req[http::field::sec_websocket_key]);
  // The first CRLF ends the accept header, the second the header block.
  answer += "\r\n\r\n";
  return answer;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WSEventConn>>> AcceptUpgrade(asio::ip::tcp::socket socket,
                                                                    std::string remote_addr,
                                                                    const RequestMessage& req,
                                                                    const WSBehavior& behavior, Traffic* traffic) {
  // Kept in a local because asio::buffer only points at it, and it has to last until the write
  // completes. `behavior` is used after that wait, so the caller's object must live as long.
  const std::string answer = UpgradeAnswer(req);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kTuple); ec) {
    co_return Error("websocket: writing the handshake answer: " + ec.message());
  }
  co_return std::make_shared<WSEventConn>(std::move(socket), std::move(remote_addr), behavior, traffic);
}

}  // namespace quorvel
