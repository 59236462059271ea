/*
 * Copies the embedded css, js and image files to disk in one pass over the set's entries.
 * ExtractAssets filters each entry, reads its bytes and works out the destination with JoinPath;
 * MakeDirs then builds the folder before WriteFile fills the file. A failing system call leaves
 * its reason in errno, SystemError turns that into text, and ExtractAssets adds the path
 * concerned.
 */
#include "cli/extract_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/console.hpp"
#include "core/quote.hpp"

namespace quorvel {

namespace {

Error SystemError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// Creates dir and every missing parent with mode 0755.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    // stat succeeded, so errno holds no reason yet; it is set by hand because SystemError reads
    // it.
    errno = ENOTDIR;
    return SystemError("mkdir", dir);
  }
  const size_t slash = dir.find_last_of('/');
  // For "a/b" the parent "a" is made first. "a" has no slash and "/a" only a leading one, so the
  // recursion ends there.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(dir.substr(0, slash))) return err;
  }
  // EEXIST is accepted because the folder may have appeared since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir", dir);
  return std::nullopt;
}

Status WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may change errno.
      Error err = SystemError("write", path);
      ::close(fd);
      return err;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return SystemError("close", path);
  return std::nullopt;
}

// Folder entries are skipped: ExtractAssets makes the folders its files need.
bool Extracted(const EmbeddedEntry& entry) {
  if (entry.is_dir) return false;
  for (std::string_view prefix : {"css/", "js/", "img/"}) {
    if (entry.path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.empty() && !b.empty()) joined += '/';
  joined += b;
  if (joined.empty()) return "";

  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Without the npos test, slash + 1 would wrap to 0 and the loop would never end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the name before it, so "out/" with "../x" gives "x". With no name left, a
      // relative path keeps the "..", while a rooted one drops it, as "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

std::string ExtractTarget(std::string_view dir) { return JoinPath(dir, "quorvel_assets"); }

Status ExtractAssets(const AssetFS& assets, std::string_view dir) {
  const std::string target = ExtractTarget(dir);
  PrintLine("Extracting assets into: " + target);
  for (const EmbeddedEntry& entry : assets.Entries()) {
    if (!Extracted(entry)) continue;
    Result<std::string_view> data = assets.ReadFile(entry.path);
    if (!data) return data.Err().Wrap("reading embedded file " + Quote(entry.path));
    const std::string destination = JoinPath(target, entry.path);
    if (auto err = MakeDirs(destination.substr(0, destination.find_last_of('/')))) {
      return err->Wrap("creating directory for " + Quote(destination));
    }
    if (auto err = WriteFile(destination, *data)) {
      return err->Wrap("writing file " + Quote(destination));
    }
    PrintLine("EXTRACT: " + std::string(entry.path) + " -> " + destination);
  }
  return std::nullopt;
}

}  // namespace quorvel
