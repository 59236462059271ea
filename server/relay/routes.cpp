#include "server/relay/routes.hpp"

namespace quorvel {

void AddInternalRoutes(Router& router) { router.Upgrade("/ws"); }

void AddPublicRoutes(Router& router, const Assets& assets) {
  for (const char* pattern : {"/css/", "/js/", "/img/", "/", "/index.html", "/embed_example.html"}) {
    router.Handle(pattern, [&assets](ResponseWriter& w, const HttpRequest& req) { assets.Serve(w, req); });
  }
  router.Upgrade("/ws");
}

}  // namespace quorvel
