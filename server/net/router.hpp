#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/net/http_request.hpp"
#include "server/net/response_writer.hpp"

namespace quorvel {

class WSEventConn;

// Answers one request by writing to the answer.
using HttpHandler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// Answers one request over time: for a handler that waits for work done
// elsewhere (a slow check on a thread of its own). The connection sends
// the answer once the coroutine has returned.
using AsyncHttpHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const HttpRequest&)>;

// What an upgrade route decides from the request, before the handshake is
// answered: refused (an HTTP status and its text), or admitted to the
// channel that takes the connection.
struct UpgradeAdmission {
  int status = 0;  // 0: admitted
  std::string refusal;
  std::function<void(std::shared_ptr<WSEventConn>)> channel;
};
using UpgradeGate = std::function<UpgradeAdmission(const HttpRequest&)>;

// What a listener does with a request on a route: hand it to a handler, or
// upgrade the connection to a WebSocket channel (the listener's, or the one
// the route's gate admits it to).
struct Route {
  HttpHandler handler;  // empty for an upgrade or an awaited handler
  AsyncHttpHandler awaited;
  bool upgrade = false;
  // Body bytes the route's handler takes (0: none; the body is dropped).
  size_t max_body = 0;
  UpgradeGate gate;  // empty: the listener's channel takes every upgrade
};

// The path router of one listener. A pattern ending in "/" names that path
// and everything below it; any other pattern names one path. The longest
// matching pattern wins. Paths not in clean form, and subtree roots asked for
// without their slash, are redirected.
class Router {
 public:
  struct Match {
    enum Kind : uint8_t { kRoute, kRedirect, kNotFound } kind;
    const quorvel::Route* route;  // for kRoute
    std::string location;         // for kRedirect: the encoded path and query
  };

  void Handle(std::string pattern, HttpHandler handler);
  // A route whose handler is awaited and sees up to `max_body` bytes of the
  // request's body.
  void HandleAwaited(std::string pattern, AsyncHttpHandler handler, size_t max_body = 0);
  void Upgrade(std::string pattern, UpgradeGate gate = {});

  // `path` is the decoded URL path, `query` the encoded query (kept on
  // redirects).
  Match Find(std::string_view path, std::string_view query) const;

 private:
  const quorvel::Route* Exact(std::string_view path) const;

  std::vector<std::pair<std::string, quorvel::Route>> patterns_;
};

// The path with ".", ".." and doubled slashes resolved, rooted at "/"; a
// trailing slash stays.
std::string CleanPath(std::string_view path);

// Whether CleanPath would leave the path unchanged.
bool IsCleanPath(std::string_view path);

}  // namespace quorvel
