#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "cli/option_parser.hpp"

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

// The program as the option parser sees it: name, description, version text
// and the option table (the one source for the help, the completion scripts
// and any other listing of the options).
const CommandDef& CliCommand();

// What the command line decided: the flags to start with, or the end of the
// process with its status and output.
struct ParseOutcome {
  std::optional<CliFlags> flags;  // set when start-up is to go on
  int status = 0;                 // exit status when flags is empty
  std::string out;                // for standard output
  std::string err;                // for standard error
};

// ParseFlags without its effects, for the tests.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// Parses the process arguments (without the program path). Returns only when
// start-up is to go on: help, version, completion and every command-line
// error end the process here.
CliFlags ParseFlags(std::span<const char* const> args);

// "debug", "info", "warn", "error" to their levels; anything else is warn.
int64_t LogLevelFromText(const std::string& text);

}  // namespace quorvel
