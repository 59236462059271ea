#pragma once

#include <span>
#include <string_view>

namespace quorvel {

// One folder or file of the file set compiled into the program.
struct EmbeddedEntry {
  std::string_view path;  // slash-separated, relative to its set's folder
  bool is_dir;
  std::string_view data;  // the file's bytes; empty for folders
};

// Every entry below server/dist, generated at build time.
std::span<const EmbeddedEntry> EmbeddedDistEntries();
// Every entry below server/console: the operators' console's own files.
std::span<const EmbeddedEntry> EmbeddedConsoleEntries();

}  // namespace quorvel
