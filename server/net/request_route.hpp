#pragma once

#include <cstdint>
#include <string>

#include "server/net/http_request.hpp"
#include "server/net/response_writer.hpp"
#include "server/net/router.hpp"

namespace quorvel {

// What became of a request that RouteRequest saw.
enum class Routed : uint8_t {
  kAnswered,   // the answer is in the writer
  kBadTarget,  // a 400 answer is in the writer; the connection ends after it
  kUpgrade,    // for the upgrade to the listener's WebSocket channel
  kAwaited,    // for the caller to await the route's handler
};

// Routes one request by its target: redirects, not-found answers and the
// handlers' answers are written to `w`; upgrades are left to the caller.
// `path` receives the decoded path of the target (the caller's buffer,
// reused from request to request); `route`, where given, the route whose
// handler the caller is to await, or whose upgrade it is to make (a caller
// without one answers an awaited route 404).
Routed RouteRequest(const Router& router, const RequestMessage& req, ResponseWriter& w, std::string& path,
                    const Route** route = nullptr);

// The body bytes the route of the request (its head read) takes; 0 when it
// takes none.
size_t BodyBound(const Router& router, const RequestMessage& req);

}  // namespace quorvel
