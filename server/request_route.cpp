/*
 * Sorts the requests of both listeners by target. Each listener's Router is filled first by its
 * Add function; RouteRequest then parses a target, decodes its path and asks that Router. Plain
 * answers are written on the spot, whereas an upgrade is only reported, with nothing written.
 */
#include "server/request_route.hpp"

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

void AddInternalRoutes(Router& router) { router.Handle("/ws", Route::kInternalWS); }

void AddPublicRoutes(Router& router) {
  // Since "/" covers whatever no longer pattern takes, a path such as "/ws/x" goes to the assets
  // and not to WriteNotFound.
  for (const char* pattern : {"/css/", "/js/", "/img/", "/", "/index.html", "/embed_example.html"}) {
    router.Handle(pattern, Route::kAssets);
  }
  router.Handle("/ws", Route::kPublicWS);
}

Routed RouteRequest(const Router& router, const AssetsHandler* assets, const RequestMessage& req, ResponseWriter& w,
                    std::string& path) {
  const auto url = ParseTarget(req.target());
  if (!url) {
    WriteError(w, "400 Bad Request", 400);
    return Routed::kBadTarget;
  }
  // Decoding appends, so without this a reused buffer that held "/a" would turn a request for "/b"
  // into "/a/b".
  path.clear();
  url->encoded_path().decode({}, boost::urls::string_token::append_to(path));

  const Router::Match match = router.Find(path, url->encoded_query());
  if (match.kind == Router::Match::kRedirect) {
    WriteRedirect(w, match.location, req.method_string());
  } else if (match.kind == Router::Match::kRoute && match.route == Route::kAssets && assets != nullptr) {
    (*assets)(w, HttpRequest{req, path});
  } else if (match.kind == Router::Match::kRoute && match.route == Route::kPublicWS) {
    return Routed::kPublicWS;
  } else if (match.kind == Router::Match::kRoute && match.route == Route::kInternalWS) {
    return Routed::kInternalWS;
  } else {
    // An asset route also ends here when `assets` is null.
    WriteNotFound(w);
  }
  return Routed::kAnswered;
}

}  // namespace quorvel
