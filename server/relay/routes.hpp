#pragma once

#include "server/assets/assets.hpp"
#include "server/net/router.hpp"

namespace quorvel {

// The route tables of the two listeners. The internal listener serves only
// the backend channel; the public one the visitor channel and the asset
// server (`assets` must outlive the router).
void AddInternalRoutes(Router& router);
void AddPublicRoutes(Router& router, const Assets& assets);

}  // namespace quorvel
