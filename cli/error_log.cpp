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

Result<ErrorLogFile> SetupLogging(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  PrintLine("Logging errors to: " + path);
  std_logger::SetOutput(fd);
  return ErrorLogFile(fd);
}

}  // namespace quorvel
