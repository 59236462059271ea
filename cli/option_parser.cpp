/*
 * Turns a command's argument list into option values, or into a finished answer of exit status and
 * text for the two output streams. ParseArguments walks the arguments once: some findings return
 * at once through Exit, others are collected and ranked after the loop. FindOption searches the
 * command's own table, while the loop handles the version and help switches itself and
 * ListedOptions adds them to the list that HelpText lays out. Printing and ending the process are
 * left to the caller.
 */
#include "cli/option_parser.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "cli/completion.hpp"
#include "log/std_logger.hpp"

namespace quorvel {

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusUsage = 2;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The value in double quotes with backslash escapes, so that the report stays
// on one line whatever was typed.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and get
    // escaped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // An escape such as "\x1b" takes four characters and the closing zero, which fits.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Digits only: from_chars takes no sign for unsigned types, no blanks and no
// base prefix; the whole text must be used.
std::optional<std::string> ParseUnsigned(std::string_view text, uint64_t& out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Tested first, as the general test below would also catch it. 18446744073709551616, one past
  // the largest value, ends here; "12a" stops at the "a" and an empty text has no digits, so both
  // end below.
  if (ec == std::errc::result_out_of_range) return "out of range for an unsigned 64-bit integer";
  if (ec != std::errc() || ptr != end) return "not an unsigned decimal integer";
  return std::nullopt;
}

ParserResult Exit(int status, std::string out, std::string err) {
  ParserResult result;
  result.exit_status = status;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

std::string ShellList() {
  std::string list;
  for (const std::string_view shell : kCompletionShells) {
    if (!list.empty()) list += ' ';
    list += shell;
  }
  return list;
}

// The first argument was the completion word.
ParserResult Completion(const CommandDef& command, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    return Exit(kStatusUsage, "",
                "Please specify a shell for completion. Supported shells: " + ShellList() + "\n");
  }
  // The shell name is matched in lower case, so "Bash" works like "bash"; the error below shows it
  // as typed.
  const std::optional<std::string> script = CompletionScript(Lower(args[1]), command);
  if (!script) {
    return Exit(kStatusUsage, "",
                "Unsupported shell specified for completion: " + args[1] +
                    "\nSupported shells: " + ShellList() + "\n");
  }
  return Exit(kStatusOk, *script, "");
}

const OptionDef* FindOption(const CommandDef& command, std::string_view name) {
  for (const OptionDef& option : command.options) {
    // The test for an empty short name matters for "--=x", whose name is empty: it would otherwise
    // match the first option without a short form. Dashes are not counted, so "-port" and "--port"
    // find the same option.
    if (name == option.long_name || (!option.short_name.empty() && name == option.short_name)) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<OptionDef> ListedOptions(const CommandDef& command) {
  std::vector<OptionDef> options = {
      {"", "version", "Displays the program version string.", "", ValueKind::kNone},
      {"h", "help",
       "Displays help with available flag, subcommand, and positional value parameters.", "",
       ValueKind::kNone},
  };
  options.insert(options.end(), command.options.begin(), command.options.end());
  return options;
}

std::string HelpText(const CommandDef& command, std::string_view message) {
  const std::vector<OptionDef> options = ListedOptions(command);
  size_t short_width = 0;
  size_t long_width = 0;
  for (const OptionDef& option : options) {
    // The added 1 and 2 are the leading dashes. "version" needs 7 + 2 = 9 columns, and shorter
    // names are padded to the widest one so that the help texts line up.
    if (!option.short_name.empty()) short_width = std::max(short_width, option.short_name.size() + 1);
    long_width = std::max(long_width, option.long_name.size() + 2);
  }

  std::vector<std::string> lines = {
      "",
      command.name + " - " + command.description,
      "",
      "  Subcommands:",
      "    " + std::string(kCompletionWord) + "   " + std::string(kCompletionHelp),
      "",
      "  Flags:",
  };
  for (const OptionDef& option : options) {
    const std::string short_form = option.short_name.empty() ? "" : "-" + option.short_name;
    std::string line = "    " + Padded(short_form, short_width) + "  " +
                       Padded("--" + option.long_name, long_width) + "   " + option.help;
    if (!option.default_text.empty()) line += " (default: " + option.default_text + ")";
    lines.push_back(std::move(line));
  }
  if (!message.empty()) {
    lines.emplace_back();
    lines.emplace_back(message);
  }
  lines.emplace_back();  // so that the text ends with a line break

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between the lines only, so the empty first entry is what opens the text with
    // a blank line.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Choices the option syntax leaves open:
// - An unknown option takes no value: the parser cannot know whether it
//   would, and taking the next argument would hide a following -h.
// - An argument of dashes only ("-", "---"), other than "--", names no
//   option and counts as a bare argument.
// - The built-in switches take no value; "--version=x" is an unknown option.
// - An unknown option is reported as typed, less its leading dashes, so
//   "--foo=bar" shows as "foo=bar".
// - After "completion" and a shell name, further arguments are ignored.
ParserResult ParseArguments(const CommandDef& command, const std::vector<std::string>& args) {
  // The word counts only as the first argument; further on it is a bare argument or an option's
  // value.
  if (!args.empty() && Lower(args[0]) == kCompletionWord) return Completion(command, args);

  // Help, bare and unknown arguments are held back until the loop ends, because their rank does
  // not depend on their position. A malformed number returns at once, so "--port=x -h" reports the
  // number and shows no help.
  bool help = false;
  std::vector<std::string> bare;
  std::vector<std::string> unknown;
  std::map<std::string, OptionValue> values;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments after "--" are not looked at, not even as bare ones.
    if (arg == "--") break;
    // This concerns an empty argument standing alone; one that follows an option is consumed as
    // its value further down.
    if (arg.empty()) return Exit(kStatusUsage, "", "can't add parsed value with no key or value\n");

    const size_t dashes = arg.find_first_not_of('-');
    if (dashes == 0 || dashes == std::string::npos) {
      if (arg == "version") {
        return Exit(kStatusOk, "Version: " + command.version + "\n", "");
      }
      if (arg == "help" || arg == "h") {
        help = true;
      } else {
        bare.push_back(arg);
      }
      continue;
    }

    const std::string_view body = std::string_view(arg).substr(dashes);
    // Split at the first equals sign, so "--name=a=b" has the value "a=b".
    const size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    if (equals == std::string_view::npos) {
      if (name == "version") return Exit(kStatusOk, "Version: " + command.version + "\n", "");
      if (name == "help" || name == "h") {
        help = true;
        continue;
      }
    }

    const OptionDef* option = FindOption(command, name);
    if (!option) {
      // The option's would-be value is not skipped: in "--foo bar", "bar" is collected as bare,
      // and the report names it instead of "foo". Names starting with "test." are passed over
      // without a report.
      if (!name.starts_with("test.")) unknown.emplace_back(body);
      continue;
    }

    std::string value;
    if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Taken whatever it looks like, so in "--port -h" the "-h" is the value and not a request
      // for help.
      value = args[++i];
    } else {
      return Exit(kStatusUsage, "",
                  HelpText(command, "Expected a following arg for flag " + std::string(name) +
                                        ", but it did not exist."));
    }

    if (option->kind == ValueKind::kUnsigned) {
      uint64_t number = 0;
      if (const auto failure = ParseUnsigned(value, number)) {
        return Exit(kStatusUsage, "",
                    std_logger::Prefix(std::chrono::system_clock::now()) +
                        "Error from argument parser: invalid value " + Quoted(value) +
                        " for flag " + option->long_name + ": " + *failure + "\n");
      }
      // Stored under the long name whichever form was typed, so "-p 1 --port=2" leaves one entry
      // holding 2.
      values[option->long_name] = number;
    } else {
      values[option->long_name] = std::move(value);
    }
  }

  // The order of these checks is the ranking: a bare argument beats help, and help beats unknown
  // options. "foo -h" therefore ends with status 2, "--foo -h" with status 0.
  if (!bare.empty()) {
    return Exit(kStatusUsage, "", HelpText(command, "Unexpected argument: " + bare.front()));
  }
  if (help) return Exit(kStatusOk, "", HelpText(command));
  if (!unknown.empty()) {
    std::string message = "Unknown arguments supplied: ";
    for (const std::string& name : unknown) message += " " + name;
    return Exit(kStatusUsage, "", HelpText(command, message));
  }

  // Holds only the options that were given. Defaults are not filled in here, as default_text
  // serves the listings alone.
  ParserResult result;
  result.values = std::move(values);
  return result;
}

}  // namespace quorvel
