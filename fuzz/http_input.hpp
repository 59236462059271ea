// An HTTP request from fuzz bytes, read by Beast's parser under the
// listeners' limits.
#pragma once

#include <optional>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/net/http_limits.hpp"
#include "server/net/http_request.hpp"

namespace quorvel::fuzz {

// The request, when the bytes hold a whole one the listeners would take.
inline std::optional<RequestMessage> ReadRequest(std::string_view bytes) {
  boost::beast::http::request_parser<RequestBody> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeader));
  parser.body_limit(kMaxRequestBody);
  parser.eager(true);
  boost::beast::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == boost::beast::http::error::need_more) break;
    if (ec) return std::nullopt;
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  if (!parser.is_done()) {
    // The client closed its side: as the server's read does it.
    if (!parser.got_some()) return std::nullopt;
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  return parser.release();
}

}  // namespace quorvel::fuzz
