#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// What a listener does with a request.
enum class Route : uint8_t {
  kAssets,      // the asset server
  kPublicWS,    // upgrade to a visitor connection
  kInternalWS,  // upgrade to a backend connection
};

// The path router of one listener. A pattern ending in "/" names that path
// and everything below it; any other pattern names one path. The longest
// matching pattern wins. Paths not in clean form, and subtree roots asked for
// without their slash, are redirected.
class Router {
 public:
  struct Match {
    enum Kind : uint8_t { kRoute, kRedirect, kNotFound } kind;
    quorvel::Route route;  // for kRoute
    std::string location;  // for kRedirect: the encoded path and query
  };

  void Handle(std::string pattern, quorvel::Route route);

  // `path` is the decoded URL path, `query` the encoded query (kept on
  // redirects).
  Match Find(std::string_view path, std::string_view query) const;

 private:
  const quorvel::Route* Exact(std::string_view path) const;

  std::vector<std::pair<std::string, quorvel::Route>> patterns_;
};

// The path with ".", ".." and doubled slashes resolved, rooted at "/"; a
// trailing slash stays.
std::string CleanPath(std::string_view path);

// Whether CleanPath would leave the path unchanged.
bool IsCleanPath(std::string_view path);

}  // namespace quorvel
