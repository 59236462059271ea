#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel {

// The process-wide plain logger: every entry starts with the local date and
// time as "2006/01/02 15:04:05 " and ends with a line break. It writes to
// standard error until start-up points it at the error log file.
namespace std_logger {

// Writes one entry; a line break is added unless the text ends with one.
void Print(std::string_view text);

// Points the logger at an open file descriptor (not owned).
void SetOutput(int fd);

// "YYYY/MM/DD HH:MM:SS " for the given instant in local time.
std::string Prefix(std::chrono::system_clock::time_point t);

}  // namespace std_logger
}  // namespace quorvel
