/*
 * Writes whole entries to standard output and standard error. FdWriter::Write holds its lock over
 * the entire loop, because ::write may take only part of an entry and another thread's bytes could
 * otherwise land in the gap.
 */
#include "log/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel {

Status FdWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

FdWriter& Stdout() {
  static FdWriter writer(STDOUT_FILENO);
  return writer;
}

FdWriter& Stderr() {
  static FdWriter writer(STDERR_FILENO);
  return writer;
}

void PrintLine(std::string_view text) {
  // Text and newline are joined first so that both go out under one lock.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  Stdout().Write(line);
}

}  // namespace quorvel
