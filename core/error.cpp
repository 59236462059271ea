/*
 * Records call stacks as text; Fault takes its own on construction, before unwinding discards the
 * frames.
 */
#include "core/error.hpp"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace quorvel {

Fault::Fault(const std::string& what) : std::runtime_error(what), stack_(CurrentStackTrace()) {}

std::string CurrentStackTrace() {
  std::array<void*, 64> frames{};
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  // The strings lie in the same allocation as the array, so one free releases both. On a null
  // result each frame becomes "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), count),
                                                       &std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace quorvel
