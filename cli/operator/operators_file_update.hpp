#pragma once

#include <string>

#include "core/error.hpp"

namespace quorvel {

// Writes `name`'s line ("name:hash") into the operators file at `path`:
// replaces the line that names it, or adds one at the end; every other line
// is kept as it was. A missing file is created.
//
// The file is replaced whole (a temporary file beside it, written, synced,
// renamed over it, then the folder synced), so that the relay reading it at
// any moment sees the old file or the new one, never a part, and a crash
// leaves one of the two. The new file has mode 0600 and keeps the old one's
// owner and group, so that running this as root does not lock out the
// service's user. An existing file the relay would refuse is left alone.
struct OperatorsFileUpdate {
  bool replaced = false;  // whether `name` had a line before
};
Result<OperatorsFileUpdate> PutOperatorLine(const std::string& path, const std::string& name,
                                            const std::string& hash);

}  // namespace quorvel
