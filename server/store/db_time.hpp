#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel {

// Points in time as the database keeps them: local time with its UTC offset,
// "2024-06-10 08:13:20.123456789+02:00". The fraction has up to nine digits
// with trailing zeros dropped and no point when it is zero; the offset is
// always written, also "+00:00".
std::string FormatDbTime(std::chrono::system_clock::time_point t);

// Reads the form above back. Also takes the text SQLite's own date functions
// write ("2024-06-10 08:13:20", meaning UTC), a "T" between date and time and
// "Z" for UTC.
Result<std::chrono::system_clock::time_point> ParseDbTime(std::string_view text);

}  // namespace quorvel
