#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace quorvel {

// The reverse proxies whose X-Forwarded-For header is believed: behind
// them, the visitor's address is the one they forwarded, not theirs.
class TrustedProxies {
 public:
  TrustedProxies() = default;

  // "127.0.0.1,::1": addresses separated by commas; an entry that is not an
  // IP address fails, naming it.
  static Result<TrustedProxies> Parse(std::string_view list);

  // The address a request came from: `peer` itself, unless `peer` is a
  // trusted proxy and the header names one; then the last address in the
  // header that is not itself a trusted proxy (the proxies append what they
  // saw). `peer_text` is the peer's own form ("host:port").
  std::string ClientAddress(const boost::asio::ip::address& peer, std::string_view peer_text,
                            std::string_view forwarded_for) const;

  bool empty() const { return addresses_.empty(); }

  // Whether the address is one of the trusted proxies.
  bool Trusted(const boost::asio::ip::address& address) const;

 private:
  std::vector<boost::asio::ip::address> addresses_;
};

}  // namespace quorvel
