/*
 * Fills the routers of the relay's two listeners. Both accept upgrades on /ws; the internal one
 * adds small text pages for operators, whose hooks are copied into the handlers and run anew at
 * each request, while the public one passes its page and asset paths to one shared asset server.
 */
#include "server/relay/routes.hpp"

namespace quorvel {

void AddInternalRoutes(Router& router, OperatorPages pages) {
  router.Upgrade("/ws");
  router.Handle("/healthz", [](ResponseWriter& w, const HttpRequest&) {
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.Set("Cache-Control", "no-store");
    w.Write("ok\n");
  });
  router.Handle("/readyz", [not_ready = pages.not_ready](ResponseWriter& w, const HttpRequest&) {
    w.Set("Cache-Control", "no-store");
    // Asked once and kept, so that the test for empty and the reason sent with the 503 come from
    // the same answer.
    const std::string why = not_ready();
    if (why.empty()) {
      w.Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("ok\n");
    } else {
      WriteError(w, "not ready: " + why, 503);
    }
  });
  router.Handle("/metrics", [metrics = pages.metrics](ResponseWriter& w, const HttpRequest&) {
    w.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Set("Cache-Control", "no-store");
    w.Write(metrics());
  });
}

void AddPublicRoutes(Router& router, const Assets& assets) {
  for (const char* pattern : {"/css/", "/js/", "/img/", "/", "/index.html", "/embed_example.html"}) {
    router.Handle(pattern, [&assets](ResponseWriter& w, const HttpRequest& req) { assets.Serve(w, req); });
  }
  router.Upgrade("/ws");
}

}  // namespace quorvel
