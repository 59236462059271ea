#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "server/store/db_time.hpp"

namespace quorvel {

// A value bound to a statement parameter, already in its column form:
// booleans as 0/1, points in time as their text (FormatDbTime). Unsigned
// counters keep their type until binding, where a value with the high bit set
// is refused.
class DbValue {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, uint64_t, std::string>;

  DbValue(std::nullptr_t) : v_(nullptr) {}  // NOLINT(google-explicit-constructor)
  DbValue(bool b) : v_(int64_t{b ? 1 : 0}) {}  // NOLINT(google-explicit-constructor)
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  DbValue(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  DbValue(U u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT(google-explicit-constructor)
  DbValue(std::string_view text) : v_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  DbValue(const std::string& text) : v_(text) {}  // NOLINT(google-explicit-constructor)
  DbValue(std::string&& text) : v_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  DbValue(const char* text) : v_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  DbValue(std::chrono::system_clock::time_point t)  // NOLINT(google-explicit-constructor)
      : v_(FormatDbTime(t)) {}

  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

}  // namespace quorvel
