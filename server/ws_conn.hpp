#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/ws_transport.hpp"

namespace quorvel {

// One upgraded WebSocket connection, through which both channels use their
// socket. The socket's executor is a strand of its own: every operation on
// the connection, and every coroutine that uses it, runs on that strand.
// The WebSocket layer answers pings with pongs and a close frame with a
// close frame while a read is pending.
class WSConn {
 public:
  using Stream = boost::beast::websocket::stream<WSTransport, false>;
  using executor_type = Stream::executor_type;

  WSConn(boost::asio::ip::tcp::socket socket, std::string remote_addr);

  Stream& Ws() { return ws_; }
  executor_type get_executor() { return ws_.get_executor(); }

  // The peer's address as "host:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // This end's address in the same form.
  std::string LocalAddr() const;

  // Closes the socket at once, without a close frame. Pending operations end
  // with an error.
  void Close();

 private:
  Stream ws_;
  std::string remote_addr_;
};

// "host:port", with an IPv6 host in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel
