/*
 * Turns a "host:port" text into a listening TCP socket. The text is split, the port checked and
 * the host resolved to one endpoint; then the socket is opened, configured, bound and set
 * listening, in that order. A step that fails ends the work with an error that carries the address
 * as context, and an acceptor abandoned halfway closes its socket when destroyed.
 */
#include "server/net/listen_tcp.hpp"

#include <charconv>
#include <cstdint>

#include <boost/asio/ip/v6_only.hpp>

namespace quorvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The whole text must be digits: "80x" stops before the end and 70000 exceeds 65535, so both are
// refused. Port 0 passes, and the system then picks a free port.
Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return Error("invalid port");
  }
  return static_cast<uint16_t>(port);
}

// A literal address needs no lookup. A name is looked up synchronously, which blocks the calling
// thread until the resolver answers.
Result<tcp::endpoint> Resolve(const asio::any_io_executor& ex, const HostPort& hp) {
  const Result<uint16_t> port = ParsePort(hp.port);
  if (!port) return port.Err();
  boost::system::error_code ec;
  if (hp.host.empty()) return tcp::endpoint(tcp::v6(), *port);  // every address, both families
  const asio::ip::address literal = asio::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(literal, *port);

  tcp::resolver resolver(ex);
  const auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  // An empty piece, as a doubled comma may leave, is skipped rather than refused.
  if (ec || results.empty()) {
    return Error("lookup " + hp.host + ": " + (ec ? ec.message() : std::string("no such host")));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon divides host and port: "[::1]:80" gives "::1" and "80", while "::1:80" leaves
  // the host "::1", whose colons are refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here too, so the size is at least 2 when both brackets are cut off.
    if (host.back() != ']') return Error("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return Error("unexpected bracket in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<tcp::acceptor> ListenTCP(const asio::any_io_executor& ex, std::string_view address) {
  const std::string context = "listen tcp " + std::string(address);
  const Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return hp.Err().Wrap(context);
  const Result<tcp::endpoint> endpoint = Resolve(ex, *hp);
  if (!endpoint) return endpoint.Err().Wrap(context);

  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return Error(context + ": " + std::string(step) + ": " + ec.message());
  };
  tcp::endpoint bind_to = *endpoint;
  acceptor.open(bind_to.protocol(), ec);
  if (ec && hp->host.empty()) {
    // A host without IPv6 listens on every IPv4 address instead.
    bind_to = tcp::endpoint(tcp::v4(), bind_to.port());
    acceptor.open(bind_to.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Must be set before bind. Turning v6-only off lets the one IPv6 wildcard socket take IPv4
  // connections as well, whatever the system's default.
  if (!ec && bind_to.address().is_v6() && bind_to.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return fail("setsockopt");
  acceptor.bind(bind_to, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acceptor;
}

}  // namespace quorvel
