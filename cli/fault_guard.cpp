#include "cli/fault_guard.hpp"

#include <cstdlib>

#include "log/console.hpp"
#include "core/error.hpp"
#include "log/std_logger.hpp"

namespace quorvel {

void ReportFaultAndExit(std::exception_ptr fault, const std::string& error_log_path) {
  std::string value = "unknown fault";
  // A Fault carries the stack of the place that raised it; for anything else
  // the handler's own stack is the best there is.
  std::string stack;
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    value = f.what();
    stack = f.StackTrace();
  } catch (const std::exception& e) {
    value = e.what();
    stack = CurrentStackTrace();
  } catch (...) {
    stack = CurrentStackTrace();
  }
  std_logger::Print("panic: " + value + "\n");
  std_logger::Print("stack trace:\n" + stack + "\n");
  Stdout().Write("fatal error logged to " + error_log_path);
  std::_Exit(2);
}

}  // namespace quorvel
