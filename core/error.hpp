#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel {

// A refusal or failure carried as a value: its text is what users see.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }

  // "context: cause", the form every layer uses to add its context.
  Error Wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += text_;
    return Error(std::move(text));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// "An error or none".
using Status = std::optional<Error>;

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}        // NOLINT(google-explicit-constructor)

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  const Error& Err() const { return std::get<1>(v_); }

  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

 private:
  std::variant<T, Error> v_;
};

// An unexpected fault: raised where the program cannot go on sensibly
// (a failing random source, an impossible state). The fault guard and the
// connection handlers catch it; nothing else should.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what);

  // The call stack at the point the fault was raised, one frame a line.
  const std::string& StackTrace() const { return stack_; }

 private:
  std::string stack_;
};

// The calling thread's call stack, one frame a line.
std::string CurrentStackTrace();

}  // namespace quorvel
