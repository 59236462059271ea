/*
 * Pins down the command line as its users meet it: the exact help text, the status and output of
 * runs that end at once, and the settings of runs that go on. Tables of arguments, given without
 * the program name, are fed to ParseCommandLine, whose outcome either carries flags or a status
 * with text for the two streams. Completion output is compared with what the generator itself
 * returns, so those rows check which shell is chosen and not what its script says.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli_flags.hpp"
#include "support/time_prefix.hpp"
#include "cli/completion.hpp"

namespace quorvel {
namespace {

using Args = std::vector<std::string>;

// The help as users must see it, written out by hand.
const std::string kHelp =
    "\n"
    "quorvel - Encrypted WebSocket based message router\n"
    "\n"
    "  Subcommands:\n"
    "    completion   Generate shell completion script for bash or zsh.\n"
    "\n"
    "  Flags:\n"
    "        --version          Displays the program version string.\n"
    "    -h  --help             Displays help with available flag, subcommand, and positional "
    "value parameters.\n"
    "    -p  --port             Port number for the external websocket/server (default: 8080)\n"
    "    -P  --internal-port    Port number for the internal websocket (default: 8081)\n"
    "    -H  --host             Hostname the external websocket server is listening on "
    "(default: 0.0.0.0)\n"
    "    -i  --internal-host    Hostname the internal websocket server is listening on "
    "(default: 127.0.0.1)\n"
    "    -e  --error-log        path to error log file (default: quorvel.error.log)\n"
    "    -d  --db-name          full name (may include path) to database file (default: "
    "quorvel.db)\n"
    "    -c  --custom-css       Path to custom css file that is appended to standard css\n"
    "    -a  --extract-assets   Path to extract assets to\n"
    "    -u  --assets-url       URL to assets root (can be external)\n"
    "    -l  --log-level        Log level (debug, info, warn, error) - default is warn\n";

// The help already ends its last line, so the extra newline in front leaves one blank line before
// the message.
std::string HelpWith(const std::string& message) { return kHelp + "\n" + message + "\n"; }

// The order matters, as the error messages are compared with this text word for word.
const std::string kShells = "bash zsh fish powershell nushell";

// Without a message the text must stop right after the last flag, with no trailing blank line.
TEST(HelpText, MatchesTheGoldenText) {
  EXPECT_EQ(HelpText(CliCommand()), kHelp);
  EXPECT_EQ(HelpText(CliCommand(), "Unexpected argument: x"), HelpWith("Unexpected argument: x"));
}

// Arguments that end the process: status and both streams, exactly.
struct ExitCase {
  Args args;
  int status;
  // Version and completion text belong here; help goes to `err` even when it was asked for and the
  // status is 0.
  std::string out;
  std::string err;
};

// The rows fix which outcome wins. Version, a missing value and an empty argument take effect when
// the scan reaches them, so {"-h", "--version"} prints the version. The rest waits for the end of
// the scan, in the order bare argument, help, unknown option: {"bar", "-h"} complains about "bar",
// while {"--foo", "-h"} shows the help.
TEST(ParseCommandLine, EndsTheProcessWithTheRightStatusAndOutput) {
  const std::string version = "Version: Quorvel v1.0.2\n";
  const std::string missing_port = "Expected a following arg for flag port, but it did not exist.";
  // Unlike the other parser messages, this one is printed without the help, so it carries its own
  // newline.
  const std::string empty_arg = "can't add parsed value with no key or value\n";
  // An unknown option takes no value: in {"--Port", "1"} the "1" is left as a bare argument, and
  // that is what gets reported. Names starting with "test." are left out of the unknown list, and
  // so is whatever follows "--". "completion" counts only as the first argument; after {"-p", "1"}
  // it is a bare argument like any other.
  const std::vector<ExitCase> cases = {
      // Version, at once when reached.
      {{"--version"}, 0, version, ""},
      {{"version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"--version", "--port", "abc"}, 0, version, ""},
      {{"bar", "--foo", "--version"}, 0, version, ""},
      {{"-h", "--version"}, 0, version, ""},
      // Help, in each of its spellings; defaults shown are those before parsing.
      {{"-h"}, 0, "", kHelp},
      {{"--help"}, 0, "", kHelp},
      {{"help"}, 0, "", kHelp},
      {{"h"}, 0, "", kHelp},
      {{"---h"}, 0, "", kHelp},
      {{"-help"}, 0, "", kHelp},
      {{"--port", "9", "-h"}, 0, "", kHelp},
      {{"--foo", "-h"}, 0, "", kHelp},
      {{"--test.v", "-h"}, 0, "", kHelp},
      // Missing value: only for a known option at the very end.
      {{"--port"}, 2, "", HelpWith(missing_port)},
      {{"-h", "--port"}, 2, "", HelpWith(missing_port)},
      {{"bar", "--port"}, 2, "", HelpWith(missing_port)},
      {{"-p"}, 2, "", HelpWith("Expected a following arg for flag p, but it did not exist.")},
      {{"-H", "x", "---db-name"},
       2,
       "",
       HelpWith("Expected a following arg for flag db-name, but it did not exist.")},
      // An empty argument that is not a value, when reached.
      {{""}, 2, "", empty_arg},
      {{"-h", ""}, 2, "", empty_arg},
      {{"bar", "", "--version"}, 2, "", empty_arg},
      {{"--foo", ""}, 2, "", empty_arg},
      // Bare arguments come before help and unknown options.
      {{"bar", "-h"}, 2, "", HelpWith("Unexpected argument: bar")},
      {{"--foo", "bar"}, 2, "", HelpWith("Unexpected argument: bar")},
      {{"bar", "baz"}, 2, "", HelpWith("Unexpected argument: bar")},
      {{"-"}, 2, "", HelpWith("Unexpected argument: -")},
      {{"---"}, 2, "", HelpWith("Unexpected argument: ---")},
      {{"Version"}, 2, "", HelpWith("Unexpected argument: Version")},
      {{"-p", "1", "completion", "bash"}, 2, "", HelpWith("Unexpected argument: completion")},
      // Unknown options, reported as typed less their dashes.
      {{"--foo"}, 2, "", HelpWith("Unknown arguments supplied:  foo")},
      {{"---foo=bar", "-x", "--test.v"}, 2, "", HelpWith("Unknown arguments supplied:  foo=bar x")},
      {{"--Port", "1"}, 2, "", HelpWith("Unexpected argument: 1")},
      {{"--version=1"}, 2, "", HelpWith("Unknown arguments supplied:  version=1")},
      {{"--help=yes"}, 2, "", HelpWith("Unknown arguments supplied:  help=yes")},
      {{"--foo", "--", "bar"}, 2, "", HelpWith("Unknown arguments supplied:  foo")},
      // The completion word, first and in any letter case.
      {{"completion"}, 2, "",
       "Please specify a shell for completion. Supported shells: " + kShells + "\n"},
      {{"completion", "tcsh"}, 2, "",
       "Unsupported shell specified for completion: tcsh\nSupported shells: " + kShells + "\n"},
      {{"completion", ""}, 2, "",
       "Unsupported shell specified for completion: \nSupported shells: " + kShells + "\n"},
      {{"completion", "bash"}, 0, *CompletionScript("bash", CliCommand()), ""},
      {{"COMPLETION", "Zsh", "--foo"}, 0, *CompletionScript("zsh", CliCommand()), ""},
      {{"Completion", "FISH"}, 0, *CompletionScript("fish", CliCommand()), ""},
      {{"completion", "powershell"}, 0, *CompletionScript("powershell", CliCommand()), ""},
      {{"completion", "nushell"}, 0, *CompletionScript("nushell", CliCommand()), ""},
  };
  for (const ExitCase& c : cases) {
    // The rows share the same checks, so the trace is what tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseOutcome outcome = ParseCommandLine(c.args);
    // Missing flags are the sign that the process must end; the status and the texts then say how.
    EXPECT_FALSE(outcome.flags.has_value());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// A bad port is reported as soon as it is read. It therefore beats a later --version, a later -h
// and even an earlier bare argument, as in {"bar", "-p", "x"}.
TEST(ParseCommandLine, ReportsABadPortOnOneTimeStampedLine) {
  // The second half of each pair is a piece of the message, not the whole of it. An empty value,
  // by "-p=" or as an argument of its own, is a bad number and not a missing value.
  // 18446744073709551616 is 2^64, one more than the largest port value the parser accepts. The
  // value with a line break must come out escaped, or the report would spread over two lines.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--port", "abc"}, "invalid value \"abc\" for flag port: not an unsigned decimal integer"},
      {{"--port", "abc", "--version"}, "invalid value \"abc\" for flag port"},
      {{"-P", "-1"}, "invalid value \"-1\" for flag internal-port"},
      {{"-p", "+1"}, "\"+1\""},
      {{"-p", "0x10"}, "\"0x10\""},
      {{"-p", " 1"}, "\" 1\""},
      {{"-p", "1 "}, "\"1 \""},
      {{"-p", "1.5"}, "\"1.5\""},
      {{"-p="}, "invalid value \"\" for flag port"},
      {{"--port", ""}, "invalid value \"\" for flag port"},
      {{"-p", "1\n2"}, "\"1\\n2\""},
      {{"-p", "18446744073709551616"}, "out of range for an unsigned 64-bit integer"},
      {{"bar", "-p", "x"}, "\"x\""},
      {{"-p", "1", "-p", "x", "-h"}, "\"x\""},
  };
  for (const auto& [args, detail] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseOutcome outcome = ParseCommandLine(args);
    EXPECT_FALSE(outcome.flags.has_value());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // The time differs from run to run, so the prefix is checked by its form and cut off. Without
    // it the rest of the checks would mean nothing, hence the assertion that stops the test.
    ASSERT_TRUE(testing::HasTimePrefix(outcome.err)) << outcome.err;
    const std::string_view line = testing::AfterTimePrefix(outcome.err);
    EXPECT_TRUE(line.starts_with("Error from argument parser: ")) << outcome.err;
    // The first line break found must also be the last character, which rules out a second line.
    EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << outcome.err;
    EXPECT_NE(outcome.err.find(detail), std::string::npos) << outcome.err;
  }
}

// Makes all these settings comparable in one step. A field added to CliFlags must be added here
// too, or the table test below will not notice when it goes wrong.
auto Fields(const CliFlags& f) {
  return std::make_tuple(f.Port, f.InternalPort, f.Host, f.InternalHost, f.ErrorLog, f.DbName,
                         f.CustomCSS, f.LogLevel, f.ExtractAssets, f.AssetsUrl);
}

// Arguments that let start-up go on, and what they change from the defaults.
struct FlagsCase {
  Args args;
  // Applied to a fresh set of defaults, so a row also proves that the flags it leaves alone kept
  // their values.
  std::function<void(CliFlags&)> change;
};

TEST(ParseCommandLine, FillsTheFlags) {
  const auto none = [](CliFlags&) {};
  // A known option takes the next argument before anything else looks at it, so {"--host", "--"}
  // sets the host, while a "--" in option position ends the scan: {"-p", "1", "--", "-p", "2"}
  // leaves port 1. Only the first "=" splits name from value, which makes "--db-name=a=b" give
  // "a=b". In {"-l", "debug", "-l", "bogus"} the last word replaces "debug" and, being unknown,
  // gives the default level 4 rather than leaving -4.
  const std::vector<FlagsCase> cases = {
      {{}, none},
      {{"--test.v", "-test.run=X"}, none},
      {{"--", "--foo", "bar", "-h"}, none},
      {{"-p", "1", "--", "-p", "2"}, [](CliFlags& f) { f.Port = 1; }},
      // Every spelling of a name and of its value.
      {{"--port", "9000"}, [](CliFlags& f) { f.Port = 9000; }},
      {{"-p", "9000"}, [](CliFlags& f) { f.Port = 9000; }},
      {{"--port=9000"}, [](CliFlags& f) { f.Port = 9000; }},
      {{"-p=9000"}, [](CliFlags& f) { f.Port = 9000; }},
      {{"-port=1"}, [](CliFlags& f) { f.Port = 1; }},
      {{"--p", "1"}, [](CliFlags& f) { f.Port = 1; }},
      {{"---port", "1"}, [](CliFlags& f) { f.Port = 1; }},
      // Case matters: -H is the host, -P the internal port.
      {{"-H", "example.org"}, [](CliFlags& f) { f.Host = "example.org"; }},
      {{"-P", "7"}, [](CliFlags& f) { f.InternalPort = 7; }},
      // The next argument is the value whatever it looks like.
      {{"--host", "-h"}, [](CliFlags& f) { f.Host = "-h"; }},
      {{"--host", "--"}, [](CliFlags& f) { f.Host = "--"; }},
      {{"--host", "--version"}, [](CliFlags& f) { f.Host = "--version"; }},
      {{"-d", "help"}, [](CliFlags& f) { f.DbName = "help"; }},
      {{"--host", ""}, [](CliFlags& f) { f.Host = ""; }},
      {{"--assets-url="}, [](CliFlags& f) { f.AssetsUrl = ""; }},
      {{"--db-name=a=b"}, [](CliFlags& f) { f.DbName = "a=b"; }},
      // The last repeat wins.
      {{"-p", "1", "--port", "2", "-port=3"}, [](CliFlags& f) { f.Port = 3; }},
      {{"-l", "debug", "-l", "bogus"}, none},
      // Port range: the listener refuses what the parser accepts.
      {{"--port", "70000"}, [](CliFlags& f) { f.Port = 70000; }},
      {{"--port", "007"}, [](CliFlags& f) { f.Port = 7; }},
      {{"--port", "18446744073709551615"},
       [](CliFlags& f) { f.Port = 18446744073709551615ULL; }},
      {{"-P", "1", "-i", "a", "-e", "b", "-d", "c", "-c", "d", "-a", "e", "-u", "f", "-l", "info"},
       [](CliFlags& f) {
         f.InternalPort = 1;
         f.InternalHost = "a";
         f.ErrorLog = "b";
         f.DbName = "c";
         f.CustomCSS = "d";
         f.ExtractAssets = "e";
         f.AssetsUrl = "f";
         // Zero is a real setting here, the level for "info"; the default is 4.
         f.LogLevel = 0;
       }},
      // Log level: exact words only, anything else stays warn silently.
      {{"--log-level", "debug"}, [](CliFlags& f) { f.LogLevel = -4; }},
      {{"--log-level", "info"}, [](CliFlags& f) { f.LogLevel = 0; }},
      {{"--log-level", "warn"}, [](CliFlags& f) { f.LogLevel = 4; }},
      {{"--log-level", "error"}, [](CliFlags& f) { f.LogLevel = 8; }},
      {{"--log-level", "INFO"}, none},
      {{"--log-level", "verbose"}, none},
      {{"--log-level", ""}, none},
      {{"--log-level", " info"}, none},
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CliFlags expected;
    c.change(expected);
    const ParseOutcome outcome = ParseCommandLine(c.args);
    // Stops the test on a row without flags, since the next check dereferences them.
    ASSERT_TRUE(outcome.flags.has_value());
    EXPECT_EQ(Fields(*outcome.flags), Fields(expected));
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
}

// The table above compares against a default-built CliFlags, so a changed default would alter both
// sides and pass there. The literal values here catch it.
TEST(ParseCommandLine, DefaultsMatchTheStartUpValues) {
  const ParseOutcome outcome = ParseCommandLine({});
  ASSERT_TRUE(outcome.flags.has_value());
  const CliFlags& f = *outcome.flags;
  EXPECT_EQ(f.Port, 8080u);
  EXPECT_EQ(f.InternalPort, 8081u);
  EXPECT_EQ(f.Host, "0.0.0.0");
  EXPECT_EQ(f.InternalHost, "127.0.0.1");
  EXPECT_EQ(f.ErrorLog, "quorvel.error.log");
  EXPECT_EQ(f.DbName, "quorvel.db");
  // The number for "warn", which the help text names as the default.
  EXPECT_EQ(f.LogLevel, 4);
  EXPECT_EQ(f.CustomCSS, "");
  EXPECT_EQ(f.ExtractAssets, "");
  EXPECT_EQ(f.AssetsUrl, "");
}

}  // namespace
}  // namespace quorvel
