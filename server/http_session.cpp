#include "server/http_session.hpp"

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
#include <boost/url/parse.hpp>

#include "core/error.hpp"
#include "server/web_server.hpp"
#include "server/ws_handoff.hpp"
#include "server/ws_upgrade.hpp"
#include "std_logger.hpp"

namespace quorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using RequestParser = http::request_parser<DiscardBody>;

// Bounds on what one request may take. Beast's defaults for now: 8 KiB of
// header, 1 MiB of body (read and dropped).
void ApplyRequestLimits(RequestParser& parser) {
  parser.header_limit(8 * 1024);
  parser.body_limit(1024 * 1024);
}

// Reads the next request, its body dropped. A deadline for the header
// belongs around the first read.
asio::awaitable<beast::error_code> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               RequestParser& parser) {
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec || parser.is_done()) {
    co_return ec;
  }
  // A client that waits for leave to send its body gets it at once.
  if (parser.get().version() >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple); ec) co_return ec;
  }
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  co_return ec;
}

// The status of the answer to a request that could not be read, or 0 when
// the peer just went away.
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

// The request target as a URL: the usual path form, or an absolute URL.
boost::system::result<boost::urls::url_view> ParseTarget(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) url = boost::urls::parse_absolute_uri(target);
  return url;
}

class HttpConnection {
 public:
  HttpConnection(asio::ip::tcp::socket socket, const HttpListener& listener, std::string remote_addr)
      : stream_(std::move(socket)), listener_(listener), remote_addr_(std::move(remote_addr)) {}

  asio::awaitable<void> Run() {
    while (co_await ServeOne()) {
    }
    if (upgraded_) {
      co_await ServeUpgraded();
      co_return;
    }
    beast::error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  // Serves one request; false when the connection is to end.
  asio::awaitable<bool> ServeOne() {
    RequestParser parser;
    ApplyRequestLimits(parser);
    const beast::error_code ec = co_await ReadRequest(stream_, buffer_, parser);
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

    const auto url = ParseTarget(req.target());
    if (!url) {
      WriteError(w_, "400 Bad Request", 400);
      co_await Send(http10, false, head);
      co_return false;
    }
    path_.clear();
    url->encoded_path().decode({}, boost::urls::string_token::append_to(path_));

    const Router::Match match = listener_.router.Find(path_, url->encoded_query());
    if (match.kind == Router::Match::kRedirect) {
      WriteRedirect(w_, match.location, req.method_string());
    } else if (match.kind == Router::Match::kNotFound) {
      WriteNotFound(w_);
    } else if (match.route == Route::kAssets && listener_.assets != nullptr) {
      (*listener_.assets)(w_, HttpRequest{req, path_});
    } else if (match.route == Route::kPublicWS || match.route == Route::kInternalWS) {
      if (co_await Upgrade(req, match.route == Route::kInternalWS)) co_return false;
    } else {
      WriteNotFound(w_);
    }
    co_return co_await Send(http10, req.keep_alive(), head);
  }

  // Upgrades the connection and runs its channel to the end (true), or
  // answers the refusal in w_ (false).
  asio::awaitable<bool> Upgrade(const RequestMessage& req, bool internal) {
    WebServer& server = listener_.server;
    const std::string_view record = internal ? "upgrade internal error" : "upgrade error";
    if (const auto refusal = CheckUpgradeRequest(req)) {
      WriteUpgradeRefusal(w_, refusal->status);
      server.Logger.Error(record, "error", refusal->description);
      co_return false;
    }
    // Bytes after the request would belong to the WebSocket connection
    // before its handshake was answered.
    if (buffer_.size() != 0) {
      server.Logger.Error(record, "error", "websocket: client sent data before the handshake completed");
      co_return true;
    }
    const uint64_t limit = internal ? server.Upgrader.InternalReadLimit : server.Upgrader.PublicReadLimit;
    Result<std::shared_ptr<WSConn>> conn =
        co_await AcceptUpgrade(stream_.release_socket(), remote_addr_, req, server.Upgrader, limit);
    if (!conn) {
      server.Logger.Error(record, "error", conn.Err());
      co_return true;
    }
    upgraded_ = std::move(*conn);
    upgraded_internal_ = internal;
    co_return true;
  }

  // Runs an upgraded connection's channel to its end. The request's parser
  // and buffers are gone by now: a WebSocket holds no HTTP state while it
  // lives, which keeps an idle connection small.
  asio::awaitable<void> ServeUpgraded() {
    buffer_ = beast::flat_buffer();
    w_ = ResponseWriter();
    path_ = std::string();
    wire_ = std::vector<asio::const_buffer>();
    WebServer& server = listener_.server;
    if (upgraded_internal_) {
      co_await ServeInternalWS(server, std::move(upgraded_));
    } else {
      co_await ServePublicWS(server, std::move(upgraded_));
    }
  }

  // Sends the answer in w_; false when the connection is to end.
  asio::awaitable<bool> Send(bool http10, bool keep_alive, bool head) {
    w_.Finish(http10, keep_alive, head);
    wire_.clear();
    wire_.emplace_back(w_.Head().data(), w_.Head().size());
    for (const std::string_view piece : w_.Body()) wire_.emplace_back(piece.data(), piece.size());
    auto [ec, n] = co_await asio::async_write(stream_, wire_, kTuple);
    co_return !ec && keep_alive;
  }

  beast::tcp_stream stream_;
  const HttpListener& listener_;
  std::string remote_addr_;
  beast::flat_buffer buffer_;
  ResponseWriter w_;
  std::shared_ptr<WSConn> upgraded_;
  bool upgraded_internal_ = false;
  std::string path_;
  std::vector<asio::const_buffer> wire_;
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
