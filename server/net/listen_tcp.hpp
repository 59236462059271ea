#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace quorvel {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port". An IPv6 literal must be in brackets ("[::1]:80"): a
// host with a colon of its own is refused.
Result<HostPort> SplitHostPort(std::string_view address);

// A socket listening on "host:port". An empty host listens on every
// address; a name is looked up and its first IPv4 address preferred. Errors
// read "listen tcp <address>: <cause>".
Result<boost::asio::ip::tcp::acceptor> ListenTCP(const boost::asio::any_io_executor& ex, std::string_view address);

}  // namespace quorvel
