#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/net/http_request.hpp"
#include "server/net/response_writer.hpp"

namespace quorvel {

// Answers one request by writing to the answer.
using HttpHandler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// What a listener does with a request on a route: hand it to a handler, or
// upgrade the connection to the listener's WebSocket channel.
struct Route {
  HttpHandler handler;  // empty for an upgrade
  bool upgrade = false;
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
  void Upgrade(std::string pattern);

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
