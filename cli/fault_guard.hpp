#pragma once

#include <exception>
#include <string>

namespace quorvel {

// Reports an unexpected fault of the main thread: "panic: <value>" and the
// stack trace to the error log, "fatal error logged to <path>" on standard
// output, then ends the process with status 2.
[[noreturn]] void ReportFaultAndExit(std::exception_ptr fault, const std::string& error_log_path);

}  // namespace quorvel
