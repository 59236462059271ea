/*
 * Decides what a path leads to: a registered route, a redirect to its clean or slash-ended form,
 * or nothing. Find cleans the path if needed, then looks for a subtree root missing its slash,
 * then for an exact pattern, and last for the longest subtree pattern that holds the path. Matches
 * point into patterns_, so register all patterns before using any match: adding one may move the
 * routes.
 */
#include "server/net/router.hpp"

namespace quorvel {

namespace {

// Percent-encodes a decoded path for a Location header.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // '?', '#' and '%' are not kept, so a decoded one can neither start a query nor pass for an
    // escape: "/a?b" is sent as "/a%3Fb".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Router::Match Redirect(std::string_view path, std::string_view query) {
  std::string location = EscapePath(path);
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  return {Router::Match::kRedirect, nullptr, std::move(location)};
}

}  // namespace

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element == "." || element == "..") return false;
    // A single trailing slash ends the loop before an empty element is seen, so "/a/" is clean and
    // "/a//" is not.
    if (element.empty() && end != path.size()) return false;  // "//"
    start = end + 1;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  std::string out = "/";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      // Drops the last element by cutting after the slash before it: "/a/b/" becomes "/a/". At the
      // root there is nothing to drop, so "/.." gives "/".
      if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
    } else if (!element.empty() && element != ".") {
      out += element;
      out += '/';
    }
    start = end + 1;
  }
  // `out` ends in "/" after every element; keep that only where the path
  // itself ended in a slash.
  if (out.size() > 1 && (path.empty() || path.back() != '/')) out.pop_back();
  return out;
}

void Router::Handle(std::string pattern, HttpHandler handler) {
  patterns_.emplace_back(std::move(pattern), quorvel::Route{std::move(handler), {}, false, 0, {}});
}

void Router::HandleAwaited(std::string pattern, AsyncHttpHandler handler, size_t max_body) {
  patterns_.emplace_back(std::move(pattern), quorvel::Route{{}, std::move(handler), false, max_body, {}});
}

void Router::Upgrade(std::string pattern, UpgradeGate gate) {
  patterns_.emplace_back(std::move(pattern), quorvel::Route{{}, {}, true, 0, std::move(gate)});
}

const Route* Router::Exact(std::string_view path) const {
  for (const auto& [pattern, route] : patterns_) {
    if (pattern == path) return &route;
  }
  return nullptr;
}

Router::Match Router::Find(std::string_view path, std::string_view query) const {
  std::string cleaned;
  const bool clean = IsCleanPath(path);
  if (!clean) cleaned = CleanPath(path);
  const std::string_view p = clean ? path : std::string_view(cleaned);

  // A subtree root without its slash goes to the subtree.
  if (p.back() != '/' && Exact(p) == nullptr) {
    // Works on the cleaned path, so both corrections take one redirect: with only "/a/b/"
    // registered, "/a//b" goes straight to "/a/b/".
    for (const auto& entry : patterns_) {
      const std::string& pattern = entry.first;
      if (pattern.size() == p.size() + 1 && pattern.back() == '/' && pattern.compare(0, p.size(), p) == 0) {
        return Redirect(std::string(p) + '/', query);
      }
    }
  }
  if (!clean) return Redirect(cleaned, query);

  if (const Route* route = Exact(path)) return {Match::kRoute, route, {}};
  const std::pair<std::string, quorvel::Route>* best = nullptr;
  for (const auto& entry : patterns_) {
    const std::string& pattern = entry.first;
    // With "/" and "/a/" registered, "/a/x" matches both and takes the longer "/a/"; of two equal
    // patterns the first registered stays.
    if (pattern.back() == '/' && path.substr(0, pattern.size()) == pattern &&
        (best == nullptr || pattern.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (best == nullptr) return {Match::kNotFound, nullptr, {}};
  return {Match::kRoute, &best->second, {}};
}

}  // namespace quorvel
