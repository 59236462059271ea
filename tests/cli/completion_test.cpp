/*
 * Checks the completion scripts by running them in the shells themselves where possible. A script
 * is written to a temporary file, a child shell sources it and completes a command line, and the
 * offered words come back as a set that is compared with the expected one. Bash is always run,
 * fish and zsh tests are skipped when the shell is not on the path, and PowerShell and nushell
 * scripts are just searched for the expected declarations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_flags.hpp"
#include "cli/completion.hpp"
#include "support/child_process.hpp"

namespace quorvel {
namespace {

using testing::OnPath;
using testing::RunChild;
using Words = std::set<std::string>;

const Words kShells = {"bash", "zsh", "fish", "powershell", "nushell"};
// Both spellings of an option are separate entries, since a shell offers each as its own word. A
// new option has to be added here as well, or the exact comparisons below fail.
const Words kOptions = {
    "--version", "-h", "--help",          "-p", "--port",           "-P", "--internal-port",
    "-H",        "--host", "-i",          "--internal-host",        "-e", "--error-log",
    "-d",        "--db-name", "-c",       "--custom-css",           "-a", "--extract-assets",
    "-u",        "--assets-url", "-l",    "--log-level"};

// Takes its argument by value, so the shared kOptions stays unchanged.
Words WithCompletion(Words words) {
  words.insert("completion");
  return words;
}

// Keeps the part of each line before the first tab, which drops the description fish prints after
// a word: "--port", a tab and a text become "--port". Without a tab, find returns npos and substr
// keeps the whole line. The set discards order and repeats, so neither is tested.
Words Lines(const std::string& text) {
  Words lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line.substr(0, line.find('\t')));
  return lines;
}

// Writes a shell's script to a temporary file for the life of the fixture.
class ScriptFile {
 public:
  // The shell must be one CompletionScript knows, because the result is dereferenced unchecked.
  // mkstemp replaces the X characters in place, which is why path is a writable array and is
  // copied to path_ only afterwards.
  explicit ScriptFile(const std::string& shell) {
    char path[] = "/tmp/quorvel_completion_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    path_ = path;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before any
    // shell reads it.
    std::ofstream(path_) << *CompletionScript(shell, CliCommand());
  }
  // Pass a ScriptFile by reference: a copy would hold the same path and remove the file when it
  // goes out of scope.
  ~ScriptFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sources the script in a clean bash, finds the function registered for the
// program, fills COMP_WORDS and COMP_CWORD and returns COMPREPLY.
Words BashComplete(const ScriptFile& script, std::vector<std::string> words) {
  // Exit codes 3 and 4 tell a script that fails to load from one that registers nothing. The two
  // expansions cut the function name out of the registration: "complete -F name quorvel" loses
  // everything through "-F ", then everything from the next space, leaving "name". After shift
  // drops the script path, the remaining arguments are the command line, and COMP_CWORD points at
  // the last: for "quorvel" and "--po" it is 1.
  const std::string driver = R"(
source "$1" || exit 3
def=$(complete -p quorvel) || exit 4
fn=${def##*-F }
fn=${fn%% *}
shift
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$fn" quorvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
for w in "${COMPREPLY[@]}"; do printf '%s\n' "$w"; done
)";
  // With -c, the first argument after the command text becomes $0. The second "bash" fills that
  // place so that the script's path arrives as $1.
  std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c", driver, "bash",
                                   script.Path()};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto result = RunChild(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return Lines(result.out);
}

TEST(BashCompletion, OffersOptionsTheWordAndShells) {
  const ScriptFile script("bash");
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    Words expected;
  };
  // The word "completion" is offered only as the first argument, so after "-p 1" just the options
  // remain. Directly after an option that takes a value nothing is offered, and the word is
  // matched without regard to case.
  const std::vector<Case> cases = {
      {{"quorvel", ""}, WithCompletion(kOptions)},
      {{"quorvel", "--po"}, {"--port"}},
      {{"quorvel", "--internal-"}, {"--internal-host", "--internal-port"}},
      {{"quorvel", "comp"}, {"completion"}},
      {{"quorvel", "-"}, kOptions},
      {{"quorvel", "-p", "1", ""}, kOptions},
      {{"quorvel", "-p", "1", "comp"}, {}},
      {{"quorvel", "--port", ""}, {}},
      {{"quorvel", "-H", ""}, {}},
      {{"quorvel", "completion", ""}, kShells},
      {{"quorvel", "Completion", "p"}, {"powershell"}},
      {{"quorvel", "completion", "bash", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(BashComplete(script, c.words), c.expected);
  }
}

TEST(FishCompletion, OffersOptionsTheWordAndShells) {
  if (!OnPath("fish")) GTEST_SKIP() << "fish is not installed";
  const ScriptFile script("fish");
  // Unlike bash, fish offers options only once a dash is typed, so the bare command line yields
  // just the word.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"quorvel ", {"completion"}},
      {"quorvel --po", {"--port"}},
      {"quorvel -", kOptions},
      {"quorvel completion ", kShells},
      {"quorvel COMPLETION z", {"zsh"}},
      {"quorvel -p 1 comp", {}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    // Fish puts the first extra argument in $argv[1], with no $0 slot to fill. The "and" skips
    // completion when sourcing fails, which leaves the failing status for the check below.
    const auto result = RunChild({"fish", "--no-config", "-c",
                                    "source $argv[1]; and complete -C$argv[2]", script.Path(),
                                    line});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out), expected);
  }
}

TEST(ZshCompletion, IsValidZsh) {
  if (!OnPath("zsh")) GTEST_SKIP() << "zsh is not installed";
  const ScriptFile script("zsh");
  // With -n zsh parses the script without running it, so this finds syntax errors and says nothing
  // about the words offered.
  const auto result = RunChild({"zsh", "--no-rcs", "-n", script.Path()});
  EXPECT_EQ(result.status, 0) << result.err;
}

// The shells that cannot run here: every option in the form each declares it.
TEST(CompletionScript, PowerShellAndNushellDeclareEveryOption) {
  const std::string pwsh = *CompletionScript("powershell", CliCommand());
  const std::string nu = *CompletionScript("nushell", CliCommand());
  for (const std::string& option : kOptions) {
    // The quotes are part of the search, so '-h' cannot be satisfied by the text of a longer
    // option.
    EXPECT_NE(pwsh.find("'" + option + "'"), std::string::npos) << option;
  }
  // Nushell declares both spellings together, as in "--port(-p)", so this loop needs the paired
  // definitions instead of the flat set.
  for (const OptionDef& option : ListedOptions(CliCommand())) {
    if (option.long_name == "help") continue;  // nushell declares it itself
    std::string flag = "--" + option.long_name;
    if (!option.short_name.empty()) flag += "(-" + option.short_name + ")";
    EXPECT_NE(nu.find(flag), std::string::npos) << flag;
  }
  for (const std::string& shell : kShells) {
    EXPECT_NE(pwsh.find("'" + shell + "'"), std::string::npos) << shell;
    EXPECT_NE(nu.find("\"" + shell + "\""), std::string::npos) << shell;
  }
  EXPECT_NE(pwsh.find("'completion'"), std::string::npos);
  EXPECT_NE(nu.find("export extern \"quorvel completion\""), std::string::npos);
}

TEST(CompletionScript, NoneForAnUnknownShell) {
  EXPECT_FALSE(CompletionScript("tcsh", CliCommand()).has_value());
  EXPECT_FALSE(CompletionScript("Bash", CliCommand()).has_value());  // callers lower the case
}

}  // namespace
}  // namespace quorvel
