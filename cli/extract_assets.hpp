#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/assets/asset_fs.hpp"

namespace quorvel {

// The folder extract mode writes into: dir joined with "quorvel_assets".
std::string ExtractTarget(std::string_view dir);

// Writes the css/, js/ and img/ files of the set below ExtractTarget(dir),
// printing a line for each; stops at the first failure, keeping what was
// written before it.
Status ExtractAssets(const AssetFS& assets, std::string_view dir);

// a and b joined with "/" and cleaned lexically ("out/" and "x" give
// "out/x", "a/../b" gives "b").
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace quorvel
