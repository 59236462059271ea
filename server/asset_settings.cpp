/*
 * Holds the process-wide asset root and custom stylesheet, and normalises the root URL.
 */
#include "server/asset_settings.hpp"

namespace quorvel {

std::string AssetsRoot = "/";
std::string CustomCSSData;

std::string NormaliseAssetsUrl(std::string_view url) {
  std::string root(url);
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

}  // namespace quorvel
