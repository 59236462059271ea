/*
 * Turns the process arguments into a CliFlags, driven by one table that pairs an option's names
 * and help with the member its value lands in. CliCommand builds the parser's description from
 * that table. ParseCommandLine runs the parser on it and copies the values found back through the
 * same member pointers, and ParseFlags adds the printing and the exit. The pointer type held by a
 * row decides both the kind of value the parser is told to expect and the way the parsed value is
 * read out, so the two visits have to agree.
 */
#include "cli/cli_flags.hpp"

#include <cstdlib>
#include <variant>

#include "log/console.hpp"

namespace quorvel {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the pointer type held; an alternative without a matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Where an option's value lands. The one signed field, LogLevel, is set from
// the option's text through LogLevelFromText.
using Field = std::variant<uint64_t CliFlags::*, std::string CliFlags::*, int64_t CliFlags::*>;

struct CliOption {
  const char* short_name;
  const char* long_name;
  const char* help;
  Field field;
};

// The options in the order the help lists them. Their defaults are read
// from a default CliFlags, so they cannot drift apart.
const CliOption kCliOptions[] = {
    {"p", "port", "Port number for the external websocket/server", &CliFlags::Port},
    {"P", "internal-port", "Port number for the internal websocket", &CliFlags::InternalPort},
    {"H", "host", "Hostname the external websocket server is listening on", &CliFlags::Host},
    {"i", "internal-host", "Hostname the internal websocket server is listening on",
     &CliFlags::InternalHost},
    {"e", "error-log", "path to error log file", &CliFlags::ErrorLog},
    {"d", "db-name", "full name (may include path) to database file", &CliFlags::DbName},
    {"c", "custom-css", "Path to custom css file that is appended to standard css",
     &CliFlags::CustomCSS},
    {"a", "extract-assets", "Path to extract assets to", &CliFlags::ExtractAssets},
    {"u", "assets-url", "URL to assets root (can be external)", &CliFlags::AssetsUrl},
    {"l", "log-level", "Log level (debug, info, warn, error) - default is warn",
     &CliFlags::LogLevel},
};

}  // namespace

const CommandDef& CliCommand() {
  static const CommandDef command = [] {
    const CliFlags defaults;
    CommandDef c{"quorvel", "Encrypted WebSocket based message router", "Quorvel v1.0.2", {}};
    for (const CliOption& option : kCliOptions) {
      OptionDef def{option.short_name, option.long_name, option.help, "", ValueKind::kText};
      std::visit(Overloaded{
                     [&](uint64_t CliFlags::*field) {
                       def.kind = ValueKind::kUnsigned;
                       def.default_text = std::to_string(defaults.*field);
                     },
                     [&](std::string CliFlags::*field) { def.default_text = defaults.*field; },
                     // The log-level text has no default of its own.
                     [](int64_t CliFlags::*) {},
                 },
                 option.field);
      c.options.push_back(std::move(def));
    }
    return c;
  }();
  return command;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParserResult parsed = ParseArguments(CliCommand(), args);
  ParseOutcome outcome;
  outcome.out = std::move(parsed.out);
  outcome.err = std::move(parsed.err);
  // Any status present ends the run, 0 included. The flags stay empty, which is how the caller can
  // tell.
  if (parsed.exit_status) {
    outcome.status = *parsed.exit_status;
    return outcome;
  }

  CliFlags flags;
  for (const CliOption& option : kCliOptions) {
    const auto it = parsed.values.find(option.long_name);
    // An option missing from the map keeps the initial value CliFlags gives it.
    if (it == parsed.values.end()) continue;
    const OptionValue& value = it->second;
    // std::get throws if the stored type differs from the kind CliCommand declared for the row, so
    // a new field type needs a matching lambda in both visits.
    std::visit(Overloaded{
                   [&](uint64_t CliFlags::*field) { flags.*field = std::get<uint64_t>(value); },
                   [&](std::string CliFlags::*field) {
                     flags.*field = std::get<std::string>(value);
                   },
                   [&](int64_t CliFlags::*field) {
                     flags.*field = LogLevelFromText(std::get<std::string>(value));
                   },
               },
               option.field);
  }
  outcome.flags = std::move(flags);
  return outcome;
}

CliFlags ParseFlags(std::span<const char* const> args) {
  const std::vector<std::string> list(args.begin(), args.end());
  ParseOutcome outcome = ParseCommandLine(list);
  if (!outcome.out.empty()) Stdout().Write(outcome.out);
  if (!outcome.err.empty()) Stderr().Write(outcome.err);
  // The output has to be written before this, since std::exit does not return; the dereference
  // below relies on that too.
  if (!outcome.flags) std::exit(outcome.status);
  return std::move(*outcome.flags);
}

// The comparison is exact, case included: "DEBUG" falls through to warn, and no error is reported.
int64_t LogLevelFromText(const std::string& text) {
  if (text == "debug") return kLevelDebug;
  if (text == "info") return kLevelInfo;
  if (text == "warn") return kLevelWarn;
  if (text == "error") return kLevelError;
  return kLevelWarn;
}

}  // namespace quorvel
