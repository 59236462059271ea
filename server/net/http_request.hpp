#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

namespace quorvel {

// A request body that is kept only where a route asks for it, and then only
// up to that route's bound; every other body is read and dropped, as most
// handlers never look at one and keeping it would only cost memory. A body
// over the bound is read to its end and dropped too, so that the client
// gets its refusal (413) instead of a reset connection.
struct RequestBody {
  struct value_type {
    std::string bytes;
    size_t keep = 0;  // the route's bound; 0 drops the body
    bool too_large = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (body_.keep != 0 && length && *length > body_.keep) body_.too_large = true;
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const size_t n = boost::asio::buffer_size(buffers);
      if (body_.keep == 0 || body_.too_large) return n;
      if (body_.bytes.size() + n > body_.keep) {
        body_.too_large = true;
        body_.bytes.clear();
        return n;
      }
      for (const auto& piece : boost::beast::buffers_range_ref(buffers)) {
        body_.bytes.append(static_cast<const char*>(piece.data()), piece.size());
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Method, target, version, headers and the kept body of a request.
using RequestMessage = boost::beast::http::request<RequestBody>;

// A request as the handlers see it.
struct HttpRequest {
  const RequestMessage& message;
  std::string_view path;  // the decoded path of the target's URL
  // The peer: its "host:port" and its address (unset for requests that
  // came from no socket).
  std::string_view remote_addr = {};
  boost::asio::ip::address peer = {};
};

}  // namespace quorvel
