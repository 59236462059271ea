#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/console.hpp"
#include "log/logger.hpp"

namespace quorvel {

// Reports the minimum level each time it is asked.
class Leveler {
 public:
  virtual ~Leveler() = default;
  virtual int64_t Level() const = 0;
};

class LevelVar : public Leveler {
 public:
  explicit LevelVar(int64_t level) : level_(level) {}
  int64_t Level() const override { return level_.load(std::memory_order_relaxed); }
  void Set(int64_t level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> level_;
};

// Writes the time stamp of an entry.
using TimeFormat = void (*)(std::string& out, std::chrono::system_clock::time_point t);

// 2025-03-01T09:30:00.042+01:00 in local time; milliseconds truncated and
// "Z" for a zero offset.
void AppendMillisTimestamp(std::string& out, std::chrono::system_clock::time_point t);

// One plain-text entry per record: time, four-letter level, message and the
// attributes as key=value, all unquoted.
class PrettyLogHandler : public LogHandler {
 public:
  PrettyLogHandler(Writer* w, std::shared_ptr<const Leveler> level, bool addSource,
                   TimeFormat timeFormat);

  bool Enabled(int64_t level) const override;
  Status Handle(const LogRecord& record) const override;
  std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr> attrs) const override;
  std::shared_ptr<const LogHandler> WithGroup(std::string name) const override;

 private:
  Writer* w;
  std::shared_ptr<const Leveler> level;
  bool addSource;
  std::vector<LogAttr> attrs;
  std::vector<std::string> groups;
  TimeFormat timeFormat;
};

// The console logger of the relay: standard output, the given minimum level.
Logger NewConsoleLogger(int64_t min_level);

}  // namespace quorvel
