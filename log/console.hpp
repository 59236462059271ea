#pragma once

#include <mutex>
#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// A byte sink that takes each entry in one write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor, one caller at a time, so entries from
// different threads never mix.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;

 private:
  std::mutex mu_;
  int fd_;
};

// The process's standard output and standard error.
FdWriter& Stdout();
FdWriter& Stderr();

// One plain line on standard output, outside the structured logger.
void PrintLine(std::string_view text);

}  // namespace quorvel
