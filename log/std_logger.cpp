#include "log/std_logger.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "log/console.hpp"

namespace quorvel::std_logger {

namespace {
// Set once at start-up and kept for the life of the process.
std::atomic<Writer*> output{nullptr};
}

std::string Prefix(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Print(std::string_view text) {
  std::string entry = Prefix(std::chrono::system_clock::now());
  entry += text;
  if (entry.back() != '\n') entry += '\n';
  Writer* w = output.load();
  (w ? *w : Stderr()).Write(entry);
}

void SetOutput(int fd) { output.store(new FdWriter(fd)); }  // lives as long as the process

}  // namespace quorvel::std_logger
