#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace quorvel {

// Log levels: lower is more verbose.
inline constexpr int64_t kLevelDebug = -4;
inline constexpr int64_t kLevelInfo = 0;
inline constexpr int64_t kLevelWarn = 4;
inline constexpr int64_t kLevelError = 8;

// The longest text an attribute value keeps. A peer decides many of the
// values that get logged (commands, message texts, error texts that quote
// them); cut here, one frame cannot make an entry of megabytes.
inline constexpr size_t kMaxLogValue = 1024;

// `text` as a log value keeps it: at most kMaxLogValue bytes of it, cut at a
// character boundary and followed by "…[<size> bytes]" when longer.
std::string ClipLogText(std::string_view text);

// A typed attribute value. Objects with a text form (errors, ids) keep only
// that text. Texts are clipped by ClipLogText.
class LogValue {
 public:
  LogValue(std::string_view text) : v_(ClipLogText(text)) {}    // NOLINT(google-explicit-constructor)
  LogValue(const std::string& text) : v_(ClipLogText(text)) {}  // NOLINT(google-explicit-constructor)
  LogValue(std::string&& text)                                  // NOLINT(google-explicit-constructor)
      : v_(text.size() <= kMaxLogValue ? std::move(text) : ClipLogText(text)) {}
  LogValue(const char* text) : v_(ClipLogText(text)) {}         // NOLINT(google-explicit-constructor)
  LogValue(bool b) : v_(b) {}                                   // NOLINT(google-explicit-constructor)
  LogValue(double d) : v_(d) {}                                 // NOLINT(google-explicit-constructor)
  LogValue(const Error& e) : LogValue(e.Text()) {}              // NOLINT(google-explicit-constructor)
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}               // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  LogValue(U u) : v_(static_cast<uint64_t>(u)) {}              // NOLINT(google-explicit-constructor)
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)               // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration<double>(d)) {}
  template <class T>
    requires requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; }
  LogValue(const T& object) : LogValue(std::string(object.String())) {}  // NOLINT(google-explicit-constructor)

  // Appends the value's text: texts unchanged, numbers in decimal (floating
  // point in the shortest form that reads back the same), booleans as words.
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::duration<double>> v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  int64_t level = kLevelInfo;
  std::string message;
  std::vector<LogAttr> attrs;
};

// The handler interface of the logger front end. Handlers are immutable:
// WithAttrs and WithGroup return new ones.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(int64_t level) const = 0;
  virtual Status Handle(const LogRecord& record) const = 0;
  virtual std::shared_ptr<const LogHandler> WithAttrs(std::vector<LogAttr> attrs) const = 0;
  virtual std::shared_ptr<const LogHandler> WithGroup(std::string name) const = 0;
};

// The structured logger front end. Arguments after the message are
// alternating keys and values:
//   logger.Info("external websocket listening started", "host", host, "port", port);
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const LogHandler> handler) : handler_(std::move(handler)) {}

  template <class... KV>
  void Log(int64_t level, std::string_view message, KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come as key, value pairs");
    if (!handler_ || !handler_->Enabled(level)) return;
    LogRecord record{std::chrono::system_clock::now(), level, std::string(message), {}};
    record.attrs.reserve(sizeof...(KV) / 2);
    AddPairs(record.attrs, std::forward<KV>(kv)...);
    handler_->Handle(record);
  }

  template <class... KV>
  void Info(std::string_view message, KV&&... kv) const {
    Log(kLevelInfo, message, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Warn(std::string_view message, KV&&... kv) const {
    Log(kLevelWarn, message, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Error(std::string_view message, KV&&... kv) const {
    Log(kLevelError, message, std::forward<KV>(kv)...);
  }

  // A logger whose entries carry these attributes ahead of their own.
  template <class... KV>
  Logger With(KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come as key, value pairs");
    std::vector<LogAttr> attrs;
    attrs.reserve(sizeof...(KV) / 2);
    AddPairs(attrs, std::forward<KV>(kv)...);
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }

  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }

  bool Enabled(int64_t level) const { return handler_ && handler_->Enabled(level); }
  const std::shared_ptr<const LogHandler>& Handler() const { return handler_; }

 private:
  static void AddPairs(std::vector<LogAttr>&) {}
  template <class K, class V, class... Rest>
  static void AddPairs(std::vector<LogAttr>& attrs, K&& key, V&& value, Rest&&... rest) {
    attrs.push_back(LogAttr{std::string(std::forward<K>(key)), LogValue(std::forward<V>(value))});
    AddPairs(attrs, std::forward<Rest>(rest)...);
  }

  std::shared_ptr<const LogHandler> handler_;
};

}  // namespace quorvel
