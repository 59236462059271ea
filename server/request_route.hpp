#pragma once

#include <cstdint>
#include <string>

#include "server/assets.hpp"
#include "server/http_request.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"

namespace quorvel {

// The route tables of the two listeners.
void AddInternalRoutes(Router& router);
void AddPublicRoutes(Router& router);

// What became of a request that RouteRequest saw.
enum class Routed : uint8_t {
  kAnswered,    // the answer is in the writer
  kBadTarget,   // a 400 answer is in the writer; the connection ends after it
  kPublicWS,    // for the upgrade to a visitor connection
  kInternalWS,  // for the upgrade to a backend connection
};

// Routes one request by its target: redirects, not-found answers and the
// asset server's answers are written to `w`; upgrades are left to the
// caller. `path` receives the decoded path of the target (the caller's
// buffer, reused from request to request). `assets` may be null on a
// listener without asset routes.
Routed RouteRequest(const Router& router, const AssetsHandler* assets, const RequestMessage& req, ResponseWriter& w,
                    std::string& path);

}  // namespace quorvel
