/*
 * Puts one operator's line into the operators file by building the whole new text in memory and
 * swapping it in through a temporary file. PutOperatorLine has OperatorBook load the old file
 * before the change and the temporary one after it, so a text that fails to load does not replace
 * the old file. Until the rename, a return on failure leaves the file at the path as it was, and
 * TempFile's destructor removes the leftover.
 */
#include "operators_file_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "server/relay/operator_book.hpp"

namespace quorvel {
namespace {

// Reads errno, so no other system call may come between the failing one and this.
Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// A temporary file beside the target, removed unless it was renamed into
// place.
class TempFile {
 public:
  // mkostemp writes the chosen name over the X's in path_. The file shares the target's folder
  // because rename cannot move a file to another file system.
  explicit TempFile(const std::string& target) : path_(target + ".XXXXXX") {
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_ && fd_ != -1) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Open() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  Status Close() {
    const int fd = fd_;
    // Changed before the close, so that the destructor does not close the number a second time,
    // even when this close fails.
    fd_ = -2;  // closed, still to be removed unless renamed
    if (::close(fd) != 0) return Errno("closing " + path_);
    return std::nullopt;
  }
  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return Errno("renaming " + path_ + " to " + target);
    renamed_ = true;
    return std::nullopt;
  }

 private:
  std::string path_;
  // -1 when no file was created, so there is nothing to remove; 0 or more while open; -2 once
  // closed with its name still to be settled.
  int fd_ = -1;
  bool renamed_ = false;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("writing " + path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// The file's text, or none when it does not exist.
Result<std::optional<std::string>> ReadIfThere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return Errno("reading " + path);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  // Saved because close may change errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return Error("reading " + path + ": " + std::strerror(read_errno));
  return std::optional<std::string>(std::move(data));
}

// The text with `line` in place of the one starting with `prefix`, or added
// at the end.
std::string WithLine(std::string_view text, std::string_view prefix, const std::string& line,
                     bool& replaced) {
  std::string out;
  replaced = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view current = text.substr(0, end);
    // Without a final line break end is npos, and end + 1 would wrap to 0 and loop forever. Such a
    // last line gains a line break in the result.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!replaced && current.starts_with(prefix)) {
      out += line;
      replaced = true;
    } else {
      out += current;
    }
    out += '\n';
  }
  if (!replaced) out += line + "\n";
  return out;
}

// "ops" gives ".", "/ops" gives "/" and "/etc/ops" gives "/etc".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<OperatorsFileUpdate> PutOperatorLine(const std::string& path, const std::string& name,
                                            const std::string& hash) {
  Result<std::optional<std::string>> old = ReadIfThere(path);
  if (!old) return old.Err();
  struct stat old_stat {};
  if (old->has_value()) {
    // Never rewrite a file the relay would refuse: its faults are for a
    // person to mend, and a rewrite would hide where they were.
    if (Result<OperatorBook> book = OperatorBook::Load(path); !book) return book.Err();
    if (::stat(path.c_str(), &old_stat) != 0) return Errno("reading " + path);
  }

  OperatorsFileUpdate update;
  // The colon belongs to the prefix, so "ann" does not match the line of "anna".
  const std::string text = WithLine(old->value_or(""), name + ":", name + ":" + hash, update.replaced);

  TempFile temp(path);
  if (!temp.Open()) return Errno("creating a temporary file beside " + path);
  // Mode and owner are settled before the first byte of the text is written.
  if (::fchmod(temp.Fd(), 0600) != 0) return Errno("setting the mode of " + temp.Path());
  if (old->has_value() && ::fchown(temp.Fd(), old_stat.st_uid, old_stat.st_gid) != 0) {
    return Errno("giving " + temp.Path() + " the owner of " + path);
  }
  if (Status failed = WriteAll(temp.Fd(), text, temp.Path())) return *failed;
  // The contents have to reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (::fsync(temp.Fd()) != 0) return Errno("syncing " + temp.Path());
  if (Status failed = temp.Close()) return *failed;
  if (Result<OperatorBook> book = OperatorBook::Load(temp.Path()); !book) return book.Err();
  if (Status failed = temp.RenameTo(path)) return *failed;

  // The rename itself lasts only once the folder is synced.
  const std::string folder = FolderOf(path);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Errno("syncing " + folder);
  const int synced = ::fsync(dir);
  ::close(dir);
  // An error from the folder steps comes after the rename, so the new file is already in place
  // although the call reports failure.
  if (synced != 0) return Errno("syncing " + folder);
  return update;
}

}  // namespace quorvel
