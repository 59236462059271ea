#pragma once

#include <string>

#include "core/error.hpp"

namespace quorvel {

// The error log file, open for appending for the life of the process.
class ErrorLogFile {
 public:
  ErrorLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ErrorLogFile(ErrorLogFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  ErrorLogFile& operator=(ErrorLogFile&&) = delete;
  ~ErrorLogFile();

  // Opens the file at its path again, in place of the one open now: after a
  // log rotation moved the file away, new entries go to a new file.
  Status Reopen();
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens the error log (write-only, appending, created with mode 0644),
// prints "Logging errors to: <path>" and points the process-wide plain logger
// at it.
Result<ErrorLogFile> SetupLogging(const std::string& path);

}  // namespace quorvel
