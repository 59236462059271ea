/*
 * Turns a log level's name into its number by exact match, so "INFO" gives kLevelWarn.
 */
#include "cli_flags.hpp"

namespace quorvel {

int64_t LogLevelFromText(const std::string& text) {
  if (text == "debug") return kLevelDebug;
  if (text == "info") return kLevelInfo;
  if (text == "warn") return kLevelWarn;
  if (text == "error") return kLevelError;
  return kLevelWarn;
}

}  // namespace quorvel
