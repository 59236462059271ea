/*
 * Parses a request's target, looks it up in the router, and either writes the answer or tells the
 * caller what is left to do. BodyBound makes the same look-up only to learn how much body the
 * route takes, while RouteRequest acts on the match. Both decode the path but hand the query on
 * still encoded.
 */
#include "server/net/request_route.hpp"

#include <boost/url/parse.hpp>

namespace quorvel {

namespace {

// The request target as a URL: the usual path form, or an absolute URL.
boost::system::result<boost::urls::url_view> ParseTarget(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) url = boost::urls::parse_absolute_uri(target);
  return url;
}

}  // namespace

Routed RouteRequest(const Router& router, const RequestMessage& req, ResponseWriter& w, std::string& path,
                    const Route** route) {
  const auto url = ParseTarget(req.target());
  if (!url) {
    WriteError(w, "400 Bad Request", 400);
    return Routed::kBadTarget;
  }
  // Decoding appends, so the reused buffer must be emptied first; "/a%20b" is then looked up as
  // "/a b".
  path.clear();
  url->encoded_path().decode({}, boost::urls::string_token::append_to(path));

  const Router::Match match = router.Find(path, url->encoded_query());
  switch (match.kind) {
    case Router::Match::kRedirect:
      WriteRedirect(w, match.location, req.method_string());
      break;
    case Router::Match::kRoute:
      if (match.route->upgrade) {
        if (route != nullptr) *route = match.route;
        return Routed::kUpgrade;
      }
      if (match.route->awaited) {
        // Without a route pointer the caller could not learn which handler to await, so the
        // request is answered here.
        if (route == nullptr) {
          WriteNotFound(w);
          break;
        }
        *route = match.route;
        return Routed::kAwaited;
      }
      match.route->handler(w, HttpRequest{req, path});
      break;
    case Router::Match::kNotFound:
      WriteNotFound(w);
      break;
  }
  return Routed::kAnswered;
}

size_t BodyBound(const Router& router, const RequestMessage& req) {
  const auto url = ParseTarget(req.target());
  if (!url) return 0;
  std::string path;
  url->encoded_path().decode({}, boost::urls::string_token::append_to(path));
  const Router::Match match = router.Find(path, url->encoded_query());
  return match.kind == Router::Match::kRoute ? match.route->max_body : 0;
}

}  // namespace quorvel
