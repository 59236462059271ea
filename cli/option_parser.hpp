#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

// How an option's value is read.
enum class ValueKind {
  kNone,      // a switch: takes no value (the parser's own --version and --help)
  kText,      // taken as given
  kUnsigned,  // an unsigned 64-bit decimal number: digits only
};

// One row of an option table. Names are kept without dashes; the help, the
// completion scripts and any other listing add them.
struct OptionDef {
  std::string short_name;    // one letter, or empty
  std::string long_name;     // also the key of the parsed value
  std::string help;
  std::string default_text;  // shown in the help when not empty
  ValueKind kind = ValueKind::kText;
};

// What a program tells the parser about itself.
struct CommandDef {
  std::string name;
  std::string description;
  std::string version;
  std::vector<OptionDef> options;  // the program's own options, in help order
};

// The word that, as the first argument, asks for a completion script.
inline constexpr std::string_view kCompletionWord = "completion";
inline constexpr std::string_view kCompletionHelp =
    "Generate shell completion script for bash or zsh.";

// Every option the parser accepts: its built-in --version and -h/--help,
// then the program's own, in the order the help lists them.
std::vector<OptionDef> ListedOptions(const CommandDef& command);

// The help text; a non-empty message is shown below the option list.
std::string HelpText(const CommandDef& command, std::string_view message = {});

using OptionValue = std::variant<std::string, uint64_t>;

// What the command line asks for: either the option values to go on with,
// or the end of the process with its status and output.
struct ParserResult {
  std::optional<int> exit_status;  // set when the process is to end
  std::string out;                 // for standard output
  std::string err;                 // for standard error
  std::map<std::string, OptionValue> values;  // by long name, the last given value
};

// Reads the arguments (without the program path) against the command's
// options. Pure apart from reading the clock for the conversion-failure line.
ParserResult ParseArguments(const CommandDef& command, const std::vector<std::string>& args);

}  // namespace quorvel
