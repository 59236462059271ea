#pragma once

// Captures what the code under test writes to file descriptor 1.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/child_process.hpp"

namespace quorvel::testing {

class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = ::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CaptureStdout() { Restore(); }
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  // Everything written so far; capturing goes on.
  std::string Peek() const {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  // Stops capturing and returns everything written meanwhile.
  std::string Take() {
    Restore();
    return text_;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::lseek(::fileno(file_), 0, SEEK_SET);
    text_ = ReadAll(::fileno(file_));
    std::fclose(file_);
  }

  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

}  // namespace quorvel::testing
