#pragma once

#include <functional>
#include <string>

#include "server/assets/assets.hpp"
#include "server/net/router.hpp"

namespace quorvel {

// What the operators' pages of the internal listener show.
struct OperatorPages {
  // Why the relay is not ready, or empty when it is.
  std::function<std::string()> not_ready;
  // The metrics exposition.
  std::function<std::string()> metrics;
};

// The route tables of the two listeners. The internal listener serves the
// backend channel and, for operators only, /healthz, /readyz and /metrics;
// the public one the visitor channel and the asset server (`assets` must
// outlive the router).
void AddInternalRoutes(Router& router, OperatorPages pages);
void AddPublicRoutes(Router& router, const Assets& assets);

}  // namespace quorvel
