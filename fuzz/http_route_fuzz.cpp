// A request on either listener: its target routed, its asset name
// resolved in the built-in file set.
#include <boost/url/parse.hpp>

#include "fuzz_support.hpp"
#include "http_input.hpp"
#include "server/assets/asset_fs.hpp"
#include "server/assets/assets.hpp"
#include "server/net/request_route.hpp"
#include "server/relay/routes.hpp"

using namespace quorvel;

namespace {

// The route tables of both listeners. Members are built before the constructor body runs, so
// assets is ready when AddPublicRoutes receives it.
struct Listeners {
  Router internal;
  Router pub;
  Assets assets{AssetFS::Builtin(), "/", ""};
  Listeners() {
    // Both callbacks return constants, so the operator pages need no running server behind them.
    AddInternalRoutes(internal, OperatorPages{[] { return std::string(); }, [] { return std::string("m 1\n"); }});
    AddPublicRoutes(pub, assets);
  }
};

// Where a redirect sends the client must be served without another one.
void FollowRedirect(const Router& router, std::string_view location) {
  auto url = boost::urls::parse_origin_form(location);
  fuzz::Check(url.has_value(), "redirect location is a path");
  std::string path;
  // The path is decoded while the query stays encoded, because Find is given them in those forms.
  url->encoded_path().decode({}, boost::urls::string_token::append_to(path));
  fuzz::Check(router.Find(path, url->encoded_query()).kind != Router::Match::kRedirect, "one redirect suffices");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused, which spares each later run the cost of filling the
  // tables.
  static Listeners listeners;
  const std::optional<RequestMessage> req = fuzz::ReadRequest(fuzz::Text(data, size));
  if (!req) return 0;

  ResponseWriter w;
  std::string path;
  const Routed on_internal = RouteRequest(listeners.internal, *req, w, path);
  if (on_internal == Routed::kUpgrade) fuzz::Check(path == "/ws", "the internal listener upgrades only /ws");
  if (on_internal == Routed::kAnswered) {
    const int status = w.Status();
    const bool operators_page = path == "/healthz" || path == "/readyz" || path == "/metrics";
    // Status 200 is accepted only on the three operator paths; any other path answered here must
    // end in a redirect or a 404.
    fuzz::Check(status == 301 || status == 404 || (operators_page && status == 200), "404, redirect or a page");
  }

  // The writer and path serve both listeners in turn. Without the reset, the internal listener's
  // answer could leak into the status and headers checked below.
  w.Reset();
  const Routed routed = RouteRequest(listeners.pub, *req, w, path);
  if (routed == Routed::kUpgrade) fuzz::Check(path == "/ws", "the public listener upgrades only /ws");
  if (routed != Routed::kAnswered) return 0;
  if (w.Status() == 301) {
    const std::string* location = w.Get("Location");
    // Check aborts on failure, so the dereference below is reached only with a header present.
    fuzz::Check(location != nullptr, "redirect has a location");
    FollowRedirect(listeners.pub, *location);
    return 0;
  }

  // The asset handler serves exactly the files AssetFS reads.
  fuzz::Check(IsCleanPath(path), "only clean paths are served");
  // Drops the leading slash to get the file set's name: "/app.js" becomes "app.js", and "/"
  // becomes empty and so stands for index.html.
  std::string_view name = std::string_view(path).substr(1);
  if (name.empty()) name = "index.html";
  const bool readable = AssetFS::Builtin().ReadFile(name).Ok();
  const int status = w.Status();
  // A 304 counts as served, since it tells the client that its copy of an existing file is still
  // current. The equality works both ways: a missing file must not be served, and a readable one
  // must not be refused.
  fuzz::Check(readable == (status == 200 || status == 304), "served iff the file exists");
  // Finishing the answer with the request's own version, keep-alive and HEAD settings runs that
  // step too, though nothing is checked after it.
  w.Finish(req->version() < 11, req->keep_alive(), req->method() == boost::beast::http::verb::head);
  return 0;
}
