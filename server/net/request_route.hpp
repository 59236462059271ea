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
};

// Routes one request by its target: redirects, not-found answers and the
// handlers' answers are written to `w`; upgrades are left to the caller.
// `path` receives the decoded path of the target (the caller's buffer,
// reused from request to request).
Routed RouteRequest(const Router& router, const RequestMessage& req, ResponseWriter& w, std::string& path);

}  // namespace quorvel
