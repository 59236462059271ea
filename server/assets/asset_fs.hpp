#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "server/assets/embedded_assets.hpp"

namespace quorvel {

// A read-only file set: folders and files named by slash-separated paths
// relative to the set's root.
class AssetFS {
 public:
  // The set compiled into the program, rooted at server/dist.
  static const AssetFS& Builtin();

  explicit AssetFS(std::span<const EmbeddedEntry> entries);

  // The whole content of a file. Fails for a missing name, a folder, and a
  // name that is not a valid relative path.
  Result<std::string_view> ReadFile(std::string_view name) const;

  // Every entry in walk order: a folder's entries sorted by name, each
  // folder's contents right after the folder.
  const std::vector<EmbeddedEntry>& Entries() const { return entries_; }

  // Not empty, no leading or trailing "/", no empty, "." or ".." element.
  static bool ValidName(std::string_view name);

 private:
  std::vector<EmbeddedEntry> entries_;  // in walk order
};

}  // namespace quorvel
