#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "logger.hpp"

namespace quorvel {

// The parsed command line.
struct CliFlags {
  uint64_t Port = 8080;
  uint64_t InternalPort = 8081;
  std::string Host = "0.0.0.0";
  std::string InternalHost = "127.0.0.1";
  std::string ErrorLog = "quorvel.error.log";
  std::string DbName = "quorvel.db";
  std::string CustomCSS;
  int64_t LogLevel = kLevelWarn;
  std::string ExtractAssets;
  std::string AssetsUrl;
};

// Parses the process arguments (without the program path). Returns only when
// start-up is to go on: help, version, completion and every command-line
// error end the process here.
CliFlags ParseFlags(std::span<const char* const> args);

// "debug", "info", "warn", "error" to their levels; anything else is warn.
int64_t LogLevelFromText(const std::string& text);

}  // namespace quorvel
