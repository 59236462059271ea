/*
 * Wraps a socket in a WebSocket stream and reaches beneath that stream to read the local address
 * or close the connection.
 */
#include "server/ws_conn.hpp"

namespace quorvel {

WSConn::WSConn(boost::asio::ip::tcp::socket socket, std::string remote_addr)
    : ws_(std::move(socket)), remote_addr_(std::move(remote_addr)) {}

std::string WSConn::LocalAddr() const {
  boost::system::error_code ec;
  // Passing an error code makes a socket that is already closed yield an empty string here instead
  // of an exception.
  const auto endpoint = ws_.next_layer().next_layer().local_endpoint(ec);
  return ec ? std::string() : EndpointText(endpoint);
}

void WSConn::Close() {
  boost::system::error_code ec;
  ws_.next_layer().next_layer().close(ec);
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

}  // namespace quorvel
