#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace quorvel {

// "host:port", with an IPv6 host in brackets ("[::1]:5000"): how peers'
// addresses are logged.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quorvel
