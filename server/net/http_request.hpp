#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

namespace quorvel {

// A request body that is read and dropped: no handler here looks at bodies,
// and keeping them would only cost memory.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// Method, target, version and headers of a request.
using RequestMessage = boost::beast::http::request<DiscardBody>;

// A request as the handlers see it.
struct HttpRequest {
  const RequestMessage& message;
  std::string_view path;  // the decoded path of the target's URL
};

}  // namespace quorvel
