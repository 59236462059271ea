/*
 * Runs the built program as a child process and compares its exit status, standard output and
 * standard error with exact texts. The expected help and completion texts come from the same
 * functions the test links against, so those cases check which stream a text reaches rather than
 * its wording. Version and completion output go to standard output with status 0, while refused
 * arguments give status 2 and leave standard output empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_flags.hpp"
#include "cli/completion.hpp"
#include "support/child_process.hpp"
#include "support/time_prefix.hpp"

namespace quorvel {
namespace {

using testing::RunChild;

// The real program: which stream each text reaches and the exit status.
TEST(CommandLineProcess, WritesToTheRightStreamAndExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string shells = "bash zsh fish powershell nushell";
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Version: Quorvel v1.0.2\n", ""},
      {{"-h"}, 0, "", HelpText(CliCommand())},
      {{"--foo"}, 2, "", HelpText(CliCommand(), "Unknown arguments supplied:  foo")},
      {{"bar", "-h"}, 2, "", HelpText(CliCommand(), "Unexpected argument: bar")},
      {{"--port"},
       2,
       "",
       HelpText(CliCommand(), "Expected a following arg for flag port, but it did not exist.")},
      {{""}, 2, "", "can't add parsed value with no key or value\n"},
      {{"completion", "bash"}, 0, *CompletionScript("bash", CliCommand()), ""},
      {{"completion"},
       2,
       "",
       "Please specify a shell for completion. Supported shells: " + shells + "\n"},
      {{"completion", "csh"},
       2,
       "",
       "Unsupported shell specified for completion: csh\nSupported shells: " + shells + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The program's path goes first, so a case lists just what a user types after it.
    std::vector<std::string> argv = {QUORVEL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = RunChild(argv);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(CommandLineProcess, ReportsABadPortOnStandardError) {
  const auto result = RunChild({QUORVEL_BIN, "--port", "abc", "--version"});
  EXPECT_EQ(result.status, 2);
  // Empty although --version was also given: the bad port stops the run before the version is
  // printed.
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(testing::HasTimePrefix(result.err)) << result.err;
  const std::string_view line = testing::AfterTimePrefix(result.err);
  EXPECT_TRUE(line.starts_with("Error from argument parser: invalid value \"abc\" for flag port: ")) << result.err;
  // The first newline must also be the last character, so the whole report is one line.
  EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << result.err;
}

}  // namespace
}  // namespace quorvel
