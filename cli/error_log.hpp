#pragma once

#include <string>

#include "core/error.hpp"

namespace quorvel {

// The error log file, open for appending for the life of the process.
class ErrorLogFile {
 public:
  explicit ErrorLogFile(int fd) : fd_(fd) {}
  ErrorLogFile(ErrorLogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ErrorLogFile& operator=(ErrorLogFile&&) = delete;
  ~ErrorLogFile();

 private:
  int fd_;
};

// Opens the error log (write-only, appending, created with mode 0644),
// prints "Logging errors to: <path>" and points the process-wide plain logger
// at it.
Result<ErrorLogFile> SetupLogging(const std::string& path);

}  // namespace quorvel
