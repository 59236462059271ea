/*
 * Keeps embedded entries sorted in walk order and finds files among them by binary search. The
 * constructor sorts with WalkOrderLess and ReadFile searches with the same comparison; the two
 * must agree, or lookups would miss entries that exist.
 */
#include "server/assets/asset_fs.hpp"

#include <algorithm>
#include <string>

namespace quorvel {

namespace {

// Orders paths element by element, which is the order of a depth-first walk
// with each folder's entries sorted by name ("css/x" before "css.txt").
bool WalkOrderLess(std::string_view a, std::string_view b) {
  while (true) {
    const size_t ea = a.find('/');
    const size_t eb = b.find('/');
    const std::string_view ha = a.substr(0, ea);
    const std::string_view hb = b.substr(0, eb);
    if (ha != hb) return ha < hb;
    // The elements so far are equal and at least one path ends here. The one that ends first, the
    // folder, sorts first; equal paths give false, as std::sort requires.
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      return ea == std::string_view::npos && eb != std::string_view::npos;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

const AssetFS& AssetFS::Builtin() {
  static const AssetFS fs(EmbeddedDistEntries());
  return fs;
}

AssetFS::AssetFS(std::span<const EmbeddedEntry> entries) : entries_(entries.begin(), entries.end()) {
  std::sort(entries_.begin(), entries_.end(),
            [](const EmbeddedEntry& a, const EmbeddedEntry& b) { return WalkOrderLess(a.path, b.path); });
}

bool AssetFS::ValidName(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    const size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    // A leading, trailing or doubled slash shows up as an empty element: "css/" leaves "" after
    // its slash.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<std::string_view> AssetFS::ReadFile(std::string_view name) const {
  const std::string quoted(name);
  if (!ValidName(name)) return Error("open " + quoted + ": invalid argument");
  const auto it = std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [](const EmbeddedEntry& e, std::string_view n) { return WalkOrderLess(e.path, n); });
  // lower_bound gives the first entry not ordered before the name, which may be a different path.
  if (it == entries_.end() || it->path != name) return Error("open " + quoted + ": file does not exist");
  if (it->is_dir) return Error("read " + quoted + ": is a directory");
  return it->data;
}

}  // namespace quorvel
