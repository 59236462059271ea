#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvel {

// The byte stream under an upgraded connection: its TCP socket, with three
// twists that the WebSocket layer does not offer.
//
// - The opening handshake: this server writes the 101 answer itself (the
//   layer's own would carry a Server header), and the layer still has to run
//   its accept step to start the connection; while it does, its writes are
//   dropped.
// - The close answer: the layer answers a close frame without a status code
//   with status 1000, where RFC 6455 (5.5.1) echoes the status received, so
//   none. Once told that the peer's close had no status, the transport sends
//   the layer's answer without one.
// - The closing teardown (async_teardown below).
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
  // The peer's close frame carried no status: answer it with none.
  void AnswerCloseWithoutStatus() { close_without_status_ = true; }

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
          } else if (close_without_status_ && IsNormalCloseAnswer(b)) {
            close_without_status_ = false;
            auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
            boost::asio::async_write(
                socket_, boost::asio::buffer(kCloseWithoutStatus),
                boost::asio::bind_executor(executor, [handler = std::move(handler)](
                                                         boost::beast::error_code ec, std::size_t) mutable {
                  // The layer wrote its own four bytes, as far as it knows.
                  std::move(handler)(ec, ec ? 0 : kNormalCloseAnswer.size());
                }));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  // A server's close frame with status 1000 and no reason, and one without
  // a status.
  static constexpr std::array<uint8_t, 4> kNormalCloseAnswer = {0x88, 0x02, 0x03, 0xE8};
  static constexpr std::array<uint8_t, 2> kCloseWithoutStatus = {0x88, 0x00};

  template <class ConstBufferSequence>
  static bool IsNormalCloseAnswer(const ConstBufferSequence& buffers) {
    if (boost::asio::buffer_size(buffers) != kNormalCloseAnswer.size()) return false;
    std::array<uint8_t, 4> bytes{};
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    return bytes == kNormalCloseAnswer;
  }

  socket_type socket_;
  bool drop_writes_ = false;
  bool close_without_status_ = false;
};

// The closing handshake ends once this side's close frame is out. The
// layer's own teardown then shuts down sending and reads until the peer
// closes its side, with no time limit, holding the connection's writes
// meanwhile: a peer that kept its socket open after the close would keep
// the connection (and its session's routing) alive until a later ping
// failed. Here the teardown only stops sending and completes at once; the
// connection closes the socket as it ends (CloseLingering), so the server
// closes TCP first, as RFC 6455 (7.1.1) asks.
inline void teardown(boost::beast::role_type, WSTransport& transport, boost::beast::error_code& ec) {
  transport.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, WSTransport& transport, TeardownHandler&& handler) {
  boost::beast::error_code ignored;
  transport.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  boost::asio::post(transport.get_executor(),
                    boost::asio::append(std::forward<TeardownHandler>(handler), boost::beast::error_code()));
}

}  // namespace quorvel
