#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/net/deadline.hpp"
#include "server/net/traffic.hpp"
#include "server/net/ws_error.hpp"
#include "server/net/ws_transport.hpp"

namespace quorvel {

// One upgraded WebSocket connection, through which both channels use their
// socket. The socket's executor is a strand of its own: every operation on
// the connection, and every coroutine that uses it, runs on that strand.
// The WebSocket layer answers pings with pongs and a close frame with a
// close frame while a read is pending.
//
// One read and one write (data or ping) may be in progress at a time. A read
// fails once its deadline has passed; a write that misses its deadline
// closes the socket.
class WSConn : public std::enable_shared_from_this<WSConn> {
 public:
  using Stream = boost::beast::websocket::stream<WSTransport, false>;
  using executor_type = Stream::executor_type;
  using Clock = std::chrono::steady_clock;

  WSConn(boost::asio::ip::tcp::socket socket, std::string remote_addr, Traffic* traffic = nullptr);

  Stream& Ws() { return ws_; }
  executor_type get_executor() { return ws_.get_executor(); }

  // The peer's address as "host:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // This end's address in the same form.
  std::string LocalAddr() const;

  // Moves the read deadline; reads fail once it has passed.
  void SetReadDeadline(Clock::time_point deadline);
  // Called for every pong that a read takes in.
  void SetPongHandler(std::function<void()> handler);
  // The channels' keep-alive: reads fail `timeout` from now unless a pong
  // arrives, each pong moving the deadline that far ahead again.
  void DropWithoutPongs(Clock::duration timeout);

  // Reads one whole message, text or binary, into text.
  boost::asio::awaitable<std::optional<WSError>> ReadMessage(std::string& text);
  // Writes text as one text frame, by the deadline.
  boost::asio::awaitable<std::optional<WSError>> WriteMessage(std::string_view text, Clock::time_point deadline);
  // Writes a ping with an empty payload, by the deadline.
  boost::asio::awaitable<std::optional<WSError>> WritePing(Clock::time_point deadline);
  // Starts the closing handshake: writes a close frame with the code and
  // reason and waits for the peer's answer, which the pending read takes in;
  // the deadline bounds both.
  boost::asio::awaitable<std::optional<WSError>> WriteClose(int code, std::string_view reason,
                                                            Clock::time_point deadline);

  // Closes the socket at once, without a close frame. Pending operations end
  // with an error.
  void Close();
  // Closes the socket at `at` unless the connection has ended by then: the
  // bound on a close that the peer may never let through. Safe from any
  // thread.
  void CloseBy(Clock::time_point at);

 private:
  WSError Failure(const boost::system::error_code& ec, std::string_view op, bool timed_out) const;
  WSError Describe(const boost::system::error_code& ec, std::string_view op, bool timed_out) const;

  Stream ws_;
  std::string remote_addr_;
  boost::beast::flat_buffer read_buffer_;
  std::function<void()> pong_handler_;
  // A read that misses its deadline fails as a time-out: the receiving side
  // is shut down, while writes (texts still to go out) are left alone.
  Deadline read_deadline_;
  // A write still under way at its deadline fails by closing the socket;
  // with no write under way the deadline is clear.
  Deadline write_deadline_;
  Deadline close_deadline_;
  bool closing_here_ = false;
  Traffic* traffic_;
};

// "host:port", with an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel
