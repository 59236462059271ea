#include "server/net/ws_conn.hpp"

#include "server/net/lingering_close.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace quorvel {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A waiting read holds its buffer, so an idle connection keeps one: no more
// than the 512 bytes a read makes room for at least. Whatever a longer
// message made it grow to is given back before the next read.
constexpr size_t kKeptReadBuffer = 512;
// The most a read takes at once.
constexpr size_t kReadPiece = 64 * 1024;

}  // namespace

WSConn::WSConn(asio::ip::tcp::socket socket, std::string remote_addr, Traffic* traffic)
    : ws_(std::move(socket)),
      remote_addr_(std::move(remote_addr)),
      read_deadline_(ws_.get_executor(),
                     [this] {
                       boost::system::error_code ec;
                       ws_.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
                     }),
      write_deadline_(ws_.get_executor(), [this] { Close(); }),
      close_deadline_(ws_.get_executor(), [this] { Close(); }),
      traffic_(traffic) {
  ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong && pong_handler_) pong_handler_();
    // The layer has read the close; its answer goes out next.
    if (kind == websocket::frame_type::close && ws_.reason().code == websocket::close_code::none) {
      ws_.next_layer().AnswerCloseWithoutStatus();
    }
  });
}

std::string WSConn::LocalAddr() const {
  boost::system::error_code ec;
  const auto endpoint = ws_.next_layer().next_layer().local_endpoint(ec);
  return ec ? std::string() : EndpointText(endpoint);
}

void WSConn::Close() {
  read_deadline_.Stop();
  write_deadline_.Stop();
  close_deadline_.Stop();
  CloseLingering(ws_.next_layer().next_layer());
}

void WSConn::CloseBy(Clock::time_point at) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), at] { self->close_deadline_.Set(at, self); });
}

void WSConn::SetReadDeadline(Clock::time_point deadline) { read_deadline_.Set(deadline, shared_from_this()); }

void WSConn::DropWithoutPongs(Clock::duration timeout) {
  SetReadDeadline(Clock::now() + timeout);
  SetPongHandler([this, timeout] { SetReadDeadline(Clock::now() + timeout); });
}

void WSConn::SetPongHandler(std::function<void()> handler) { pong_handler_ = std::move(handler); }

WSError WSConn::Failure(const boost::system::error_code& ec, std::string_view op, bool timed_out) const {
  WSError failure = Describe(ec, op, timed_out);
  failure.closed_here = closing_here_;
  return failure;
}

WSError WSConn::Describe(const boost::system::error_code& ec, std::string_view op, bool timed_out) const {
  if (!timed_out && ec == websocket::error::closed) {
    const websocket::close_reason& reason = ws_.reason();
    const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    return WSError{CloseText(code, std::string_view(reason.reason.data(), reason.reason.size())), code};
  }
  return SocketFailure(ec, op, timed_out, LocalAddr(), remote_addr_);
}

asio::awaitable<std::optional<WSError>> WSConn::ReadMessage(std::string& text) {
  if (read_buffer_.capacity() > kKeptReadBuffer) read_buffer_ = boost::beast::flat_buffer();
  read_buffer_.clear();
  // A piece at a time, so that the buffer grows with the bytes that arrive:
  // a whole-message read makes room for the length a frame header announces
  // before a byte of it has come, and a header announcing exabytes would
  // make that allocation throw out of the I/O thread.
  do {
    auto [ec, n] = co_await ws_.async_read_some(read_buffer_, kReadPiece, kTuple);
    if (ec) co_return Failure(ec, "read", read_deadline_.Passed());
  } while (!ws_.is_message_done());
  text = boost::beast::buffers_to_string(read_buffer_.data());
  if (traffic_) traffic_->Received.Add(text.size());
  co_return std::nullopt;
}

asio::awaitable<std::optional<WSError>> WSConn::WriteMessage(std::string_view text, Clock::time_point deadline) {
  write_deadline_.Set(deadline, shared_from_this());
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kTuple);
  write_deadline_.Clear();
  if (ec) co_return Failure(ec, "write", write_deadline_.Passed());
  if (traffic_) traffic_->Sent.Add(text.size());
  co_return std::nullopt;
}

asio::awaitable<std::optional<WSError>> WSConn::WritePing(Clock::time_point deadline) {
  write_deadline_.Set(deadline, shared_from_this());
  auto [ec] = co_await ws_.async_ping({}, kTuple);
  write_deadline_.Clear();
  if (ec) co_return Failure(ec, "write", write_deadline_.Passed());
  co_return std::nullopt;
}

asio::awaitable<std::optional<WSError>> WSConn::WriteClose(int code, std::string_view reason,
                                                         Clock::time_point deadline) {
  closing_here_ = true;
  write_deadline_.Set(deadline, shared_from_this());
  websocket::close_reason why(static_cast<websocket::close_code>(code), boost::beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await ws_.async_close(why, kTuple);
  write_deadline_.Clear();
  if (ec) co_return Failure(ec, "write", write_deadline_.Passed());
  co_return std::nullopt;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

}  // namespace quorvel
