#include "cli/error_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/console.hpp"
#include "log/std_logger.hpp"

namespace quorvel {

ErrorLogFile::~ErrorLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int OpenLog(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

}  // namespace

Status ErrorLogFile::Reopen() {
  const int fd = OpenLog(path_);
  if (fd < 0) return Error("open " + path_ + ": " + std::strerror(errno));
  // The same descriptor number, now on the new file: the plain logger keeps
  // writing where it did, and no write sees a closed descriptor.
  const int replaced = ::dup3(fd, fd_, O_CLOEXEC);
  const int saved = errno;
  ::close(fd);
  if (replaced < 0) return Error("reopen " + path_ + ": " + std::strerror(saved));
  return std::nullopt;
}

Result<ErrorLogFile> SetupLogging(const std::string& path) {
  const int fd = OpenLog(path);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  PrintLine("Logging errors to: " + path);
  std_logger::SetOutput(fd);
  return ErrorLogFile(fd, path);
}

}  // namespace quorvel
