/*
 * Joins address and port with a colon; without brackets, an IPv6 address's own colons would hide
 * where the port starts.
 */
#include "server/net/endpoint_text.hpp"

namespace quorvel {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

}  // namespace quorvel
