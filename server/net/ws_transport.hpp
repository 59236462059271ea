#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvel {

// The byte stream under an upgraded connection: its TCP socket, with one
// twist for the opening handshake. This server writes the 101 answer itself
// (the WebSocket layer's own would carry a Server header), and the layer
// still has to run its accept step to start the connection; while it does,
// its writes are dropped.
class WSTransport {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  explicit WSTransport(socket_type socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }

  void DropWrites(bool drop) { drop_writes_ = drop; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (drop_writes_) {
            boost::asio::post(socket_.get_executor(),
                              boost::asio::append(std::move(handler), boost::beast::error_code(),
                                                  boost::asio::buffer_size(b)));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  socket_type socket_;
  bool drop_writes_ = false;
};

// The closing handshake's teardown is the socket's.
inline void teardown(boost::beast::role_type role, WSTransport& transport, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, transport.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, WSTransport& transport, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, transport.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace quorvel
