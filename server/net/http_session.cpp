#include "server/net/http_session.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/error.hpp"
#include "log/std_logger.hpp"
#include "server/net/http_limits.hpp"
#include "server/net/request_route.hpp"
#include "server/net/upgrade_policy.hpp"
#include "server/net/ws_upgrade.hpp"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using RequestParser = http::request_parser<RequestBody>;

void ApplyRequestLimits(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeader));
  parser.body_limit(kMaxRequestBody);
}

// Waits for the first byte of a kept-alive connection's next request, at
// most the idle time-out. Pipelined bytes already buffered count.
asio::awaitable<beast::error_code> AwaitNextRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                    const HttpTiming& timing) {
  if (buffer.size() != 0) co_return beast::error_code{};
  static constexpr size_t kFirstRead = 4096;
  stream.expires_after(timing.IdleTimeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
  buffer.commit(n);
  co_return ec;
}

// Reads the next request, each part within its time-out. Its body is kept
// as far as its route takes one, else dropped.
asio::awaitable<beast::error_code> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               RequestParser& parser, const HttpTiming& timing,
                                               const Router& router) {
  stream.expires_after(timing.HeaderTimeout);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec || parser.is_done()) {
    co_return ec;
  }
  parser.get().body().keep = BodyBound(router, parser.get());
  stream.expires_after(timing.TransferTimeout);
  // A client that waits for leave to send its body gets it at once.
  if (parser.get().version() >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple); ec) co_return ec;
  }
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  co_return ec;
}

// The status of the answer to a request that could not be read, or 0 when
// the peer just went away or ran out of time.
int ReadFailureStatus(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return 0;
    case http::error::header_limit:
      return 431;
    case http::error::body_limit:
      return 413;
    default:
      return 400;
  }
}

class HttpConnection {
 public:
  HttpConnection(asio::ip::tcp::socket socket, const HttpListener& listener, std::string remote_addr)
      : stream_(std::move(socket)), listener_(listener), remote_addr_(std::move(remote_addr)) {}

  asio::awaitable<void> Run() {
    while (co_await ServeOne()) {
    }
    if (upgraded_) {
      // The HTTP session, with its parser, buffers and frames, ends here:
      // a WebSocket holds no HTTP state while it lives. A fault in the
      // channel is reported like any request handler's.
      try {
        if (admitted_) {
          admitted_(std::move(upgraded_));
        } else {
          listener_.channel(std::move(upgraded_), upgraded_target_);
        }
      } catch (...) {
        ReportHandlerFault(remote_addr_, std::current_exception());
      }
      co_return;
    }
    beast::error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  // Serves one request; false when the connection is to end.
  asio::awaitable<bool> ServeOne() {
    const HttpTiming& timing = listener_.timing;
    if (!first_request_) {
      if (co_await AwaitNextRequest(stream_, buffer_, timing)) co_return false;
    }
    first_request_ = false;
    RequestParser parser;
    ApplyRequestLimits(parser);
    const beast::error_code ec = co_await ReadRequest(stream_, buffer_, parser, timing, listener_.router);
    w_.Reset();
    if (ec) {
      const int status = ReadFailureStatus(ec);
      if (status == 0) co_return false;
      WriteError(w_, std::to_string(status) + " " + std::string(StatusText(status)), status);
      co_await Send(false, false, false);
      co_return false;
    }
    const RequestMessage& req = parser.get();
    const bool http10 = req.version() < 11;
    const bool head = req.method() == http::verb::head;

    // Over its route's bound: the body was read and dropped, the connection
    // ends after the refusal.
    if (req.body().too_large) {
      WriteError(w_, "413 Request Entity Too Large", 413);
      co_await Send(http10, false, head);
      co_return false;
    }

    const Route* route = nullptr;
    const Routed routed = RouteRequest(listener_.router, req, w_, path_, &route);
    if (routed == Routed::kBadTarget) {
      co_await Send(http10, false, head);
      co_return false;
    }
    if (routed == Routed::kAwaited) {
      boost::system::error_code peer_ec;
      const auto peer = stream_.socket().remote_endpoint(peer_ec);
      co_await route->awaited(w_, HttpRequest{req, path_, remote_addr_, peer.address()});
    }
    if (routed == Routed::kUpgrade) {
      if (co_await Upgrade(req, *route)) co_return false;
    }
    co_return co_await Send(http10, req.keep_alive(), head);
  }

  // Upgrades the connection and runs its channel to the end (true), or
  // answers the refusal in w_ (false).
  asio::awaitable<bool> Upgrade(const RequestMessage& req, const Route& route) {
    const std::string_view record = listener_.upgrade_failure_record;
    if (const auto refusal = CheckUpgradeRequest(req, listener_.allowed_origins)) {
      WriteUpgradeRefusal(w_, refusal->status);
      listener_.logger.Error(record, "error", refusal->description);
      co_return false;
    }
    // A route of its own decides who may upgrade, from the whole request
    // (its cookies, its origin), and where the connection goes.
    if (route.gate) {
      boost::system::error_code peer_ec;
      const auto peer = stream_.socket().remote_endpoint(peer_ec);
      UpgradeAdmission admission = route.gate(HttpRequest{req, path_, remote_addr_, peer.address()});
      if (admission.status != 0) {
        WriteError(w_, admission.refusal, admission.status);
        co_return false;
      }
      admitted_ = std::move(admission.channel);
    }
    // Bytes after the request would belong to the WebSocket connection
    // before its handshake was answered.
    if (buffer_.size() != 0) {
      listener_.logger.Error(record, "error", "websocket: client sent data before the handshake completed");
      co_return true;
    }
    // Behind a trusted proxy the peer is the visitor it forwards.
    if (!listener_.trusted_proxies.empty()) {
      boost::system::error_code ec;
      const auto peer = stream_.socket().remote_endpoint(ec);
      if (!ec) {
        remote_addr_ = listener_.trusted_proxies.ClientAddress(peer.address(), remote_addr_,
                                                               req["X-Forwarded-For"]);
      }
    }
    // Kept for Run to hand on, or its failure reported.
    Result<std::shared_ptr<WSEventConn>> conn = co_await AcceptUpgrade(
        stream_.release_socket(), remote_addr_, req, listener_.behavior, listener_.traffic);
    if (conn) {
      upgraded_ = std::move(*conn);
      upgraded_target_ = std::string(req.target());
    } else {
      listener_.logger.Error(record, "error", conn.Err());
    }
    co_return true;
  }

  // Sends the answer in w_; false when the connection is to end.
  asio::awaitable<bool> Send(bool http10, bool keep_alive, bool head) {
    w_.Finish(http10, keep_alive, head);
    wire_.clear();
    wire_.emplace_back(w_.Head().data(), w_.Head().size());
    for (const std::string_view piece : w_.Body()) wire_.emplace_back(piece.data(), piece.size());
    stream_.expires_after(listener_.timing.TransferTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, wire_, kTuple);
    stream_.expires_never();
    co_return !ec && keep_alive;
  }

  beast::tcp_stream stream_;
  const HttpListener& listener_;
  std::string remote_addr_;
  beast::flat_buffer buffer_;
  ResponseWriter w_;
  std::shared_ptr<WSEventConn> upgraded_;
  std::string upgraded_target_;
  std::function<void(std::shared_ptr<WSEventConn>)> admitted_;
  std::string path_;
  std::vector<asio::const_buffer> wire_;
  bool first_request_ = true;
};

}  // namespace

asio::awaitable<void> ServeHttpConnection(asio::ip::tcp::socket socket, const HttpListener& listener,
                                          std::string remote_addr) {
  HttpConnection session(std::move(socket), listener, remote_addr);
  try {
    co_await session.Run();
  } catch (...) {
    ReportHandlerFault(remote_addr, std::current_exception());
  }
}

void ReportHandlerFault(std::string_view remote_addr, std::exception_ptr fault) {
  std::string entry = "http: panic serving ";
  entry += remote_addr;
  entry += ": ";
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    entry += f.what();
    entry += '\n';
    entry += f.StackTrace();
  } catch (const std::exception& e) {
    entry += e.what();
    entry += '\n';
    entry += CurrentStackTrace();
  } catch (...) {
    entry += "unknown fault\n";
    entry += CurrentStackTrace();
  }
  std_logger::Print(entry);
}

}  // namespace quorvel
