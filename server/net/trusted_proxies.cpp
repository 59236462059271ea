#include "server/net/trusted_proxies.hpp"

#include <algorithm>

namespace quorvel {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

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
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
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
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(entry, ec);
    // Garbage in the header: believe no further than the last good hop.
    if (ec) break;
    if (!Trusted(address)) return Plain(address).to_string();
  }
  return std::string(peer_text);
}

}  // namespace quorvel
