#include "server/net/trusted_proxies.hpp"

#include <algorithm>

#include "server/net/comma_list.hpp"

namespace quorvel {

namespace {

// The same address whether written as IPv4 or as IPv4 mapped into IPv6.
boost::asio::ip::address Plain(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies parsed;
  for (const std::string_view entry : SplitCommaList(list)) {
    if (entry.empty()) continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(entry, ec);
    if (ec) return Error("\"" + std::string(entry) + "\" is not an IP address");
    parsed.addresses_.push_back(Plain(address));
  }
  return parsed;
}

bool TrustedProxies::Trusted(const boost::asio::ip::address& address) const {
  return std::find(addresses_.begin(), addresses_.end(), Plain(address)) != addresses_.end();
}

std::string TrustedProxies::ClientAddress(const boost::asio::ip::address& peer, std::string_view peer_text,
                                          std::string_view forwarded_for) const {
  if (forwarded_for.empty() || !Trusted(peer)) return std::string(peer_text);
  // From the right: each trusted hop vouches for the one before it.
  const std::vector<std::string_view> hops = SplitCommaList(forwarded_for);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const std::string_view entry = *hop;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(entry, ec);
    // Garbage in the header: believe no further than the last good hop.
    if (ec) break;
    if (!Trusted(address)) return Plain(address).to_string();
  }
  return std::string(peer_text);
}

}  // namespace quorvel
