#pragma once

#include <string>

#include "core/error.hpp"

namespace quorvel {

// The most bytes a password may have: more than anyone types, and well
// within what the console's sign-in form may carry.
inline constexpr size_t kMostPasswordBytes = 1024;

// Reads one line from standard input as a password, without its line end
// ("\n" or "\r\n"). On a terminal it first writes `prompt` to standard error
// and turns echo off while the line is typed. Refuses an empty line and one
// longer than kMostPasswordBytes.
Result<std::string> ReadPasswordLine(const std::string& prompt);

}  // namespace quorvel
