#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/store/db_value.hpp"

namespace quorvel {

// Statements slower than this are reported even when they succeed.
inline constexpr std::chrono::milliseconds kSlowStatement{200};

// The database layer's own report of one failed or slow statement, one line:
//   2024/06/10 08:13:20 database: record not found (0.041 ms, 0 rows): SELECT ... ["5d0c..."]
// `what` is the error text, or empty for a slow statement that succeeded.
std::string FormatDbReport(std::string_view what, std::string_view sql,
                           std::span<const DbValue> values, std::chrono::nanoseconds elapsed,
                           int64_t rows);

}  // namespace quorvel
