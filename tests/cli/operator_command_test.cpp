// quorvel-operator, run as the real program on real files: adding an
// operator, replacing a password, and what it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "server/relay/operator_book.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::ChildResult;
using testing::OnPath;
using testing::RunChildWithInput;
using testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here; the tests that must tell them apart also look at FolderNames.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives bare names without the folder, in whatever order the directory iterator yields them, so a
// caller that expects more than one entry has to sort first.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

class OperatorCommandTest : public ::testing::Test {
 protected:
  // Clears the variable in the test process itself, so a value set in the shell that runs the
  // tests cannot supply a file to the run that expects to have none.
  void SetUp() override { ::unsetenv("QUORVEL_OPERATORS_FILE"); }

  // Runs the command with `args` and `input` on standard input; the file
  // comes from QUORVEL_OPERATORS_FILE unless the arguments name one.
  ChildResult Run(std::vector<std::string> args, const std::string& input) {
    // The program's path goes in as argv[0], so callers list just the arguments that follow it.
    args.insert(args.begin(), QUORVEL_OPERATOR_BIN);
    return RunChildWithInput(args, input, {"QUORVEL_OPERATORS_FILE=" + path_});
  }

  // Returns the first line for `name` without its line break, or an empty string if there is none.
  // The colon is part of the prefix, so "alice" does not match a line of "alice2". The file is
  // read again on each call, so a line taken before a later run is a snapshot of the older state.
  std::string Line(const std::string& name) {
    std::istringstream lines(ReadText(path_));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + ":")) return line;
    }
    return "";
  }

  // Has to stay above path_: members are initialised in order of declaration, and path_ is built
  // from dir_. The operators file itself is not created here, so a test starts without one.
  TempDir dir_;
  std::string path_ = dir_ / "operators";
};

// Help is a success written to standard output, while a usage mistake ends with status 2, nothing
// on standard output, and the reason plus a hint on standard error.
TEST_F(OperatorCommandTest, HelpAndUsageMistakes) {
  ChildResult help = Run({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quorvel-operator [--file PATH] NAME\n")) << help.out;
  EXPECT_NE(help.out.find("QUORVEL_OPERATORS_FILE"), std::string::npos);
  EXPECT_EQ(help.err, "");
  // With -h the name beside it is ignored: the same help comes out, and the folder check at the
  // end shows that alice was not added.
  EXPECT_EQ(Run({"-h", "alice"}, "").out, help.out);

  const std::string bad_name = "a name is 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The name of 65 letters is one over the limit and the empty one is one below it. "alice:x" is
  // refused because the colon separates name and hash in the file.
  const std::vector<Case> cases = {
      {{}, "give one NAME"},
      {{"alice", "bob"}, "give one NAME"},
      {{"al ice"}, bad_name},
      {{"alice:x"}, bad_name},
      {{std::string(65, 'a')}, bad_name},
      {{""}, bad_name},
      {{"--force", "alice"}, "unknown option --force"},
      {{"alice", "--file"}, "--file needs a path"},
  };
  for (const Case& c : cases) {
    // A usable password is supplied in all these runs, so the refusal can come from the arguments
    // alone.
    ChildResult run = Run(c.args, "pw\n");
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quorvel-operator: " + c.error + "\nTry 'quorvel-operator --help'.\n");
  }
  // Bypasses Run, which would set QUORVEL_OPERATORS_FILE.
  ChildResult no_file = RunChildWithInput({QUORVEL_OPERATOR_BIN, "alice"}, "pw\n");
  EXPECT_EQ(no_file.status, 2);
  EXPECT_EQ(no_file.err,
            "quorvel-operator: no operators file: set QUORVEL_OPERATORS_FILE or give --file\n"
            "Try 'quorvel-operator --help'.\n");
  // Covers all the runs above at once: neither an operators file nor a temporary one was created.
  EXPECT_EQ(FolderNames(dir_.Path()), std::vector<std::string>{});
}

TEST_F(OperatorCommandTest, AddsOperatorsAndReplacesAPasswordKeepingTheOtherLines) {
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // command runs. The file starts with mode 0644 so that the check for 0600 further down shows a
  // change of mode, not one carried over.
  std::ofstream(path_) << "# the console's operators\n";
  ::chmod(path_.c_str(), 0644);

  ChildResult alice = Run({"alice"}, "first pw\n");
  EXPECT_EQ(alice.status, 0) << alice.err;
  EXPECT_EQ(alice.out, "alice: added to " + path_ + "\n");
  EXPECT_EQ(alice.err, "");
  const std::string other = dir_ / "other";
  // The input has no line break, so the end of input must end the password as well. The name uses
  // all three punctuation marks that are allowed.
  ChildResult bob = RunChildWithInput({QUORVEL_OPERATOR_BIN, "--file", path_, "b.o_b-2"}, "bob pw");
  EXPECT_EQ(bob.status, 0) << bob.err;
  EXPECT_EQ(bob.out, "b.o_b-2: added to " + path_ + "\n");
  // Kept from before alice's second run, to prove later that replacing her password leaves this
  // line byte for byte the same.
  const std::string bob_line = Line("b.o_b-2");
  // The costs are stored in the line itself: m is in KiB, so 65536 is 64 MiB, with three passes
  // and one lane.
  EXPECT_TRUE(Line("alice").starts_with("alice:$argon2id$v=19$m=65536,t=3,p=1$")) << Line("alice");

  // The option wins over the variable.
  ChildResult carol = Run({"--file=" + other, "carol"}, "carol pw\n");
  EXPECT_EQ(carol.status, 0) << carol.err;
  EXPECT_EQ(carol.out, "carol: added to " + other + "\n");
  // Line searches path_, the file named by the variable, which must not have received carol.
  EXPECT_EQ(Line("carol"), "");

  // Both characters of the line ending must be dropped; Verify below refuses "second pw\r" to show
  // that the carriage return was not stored as part of the password.
  ChildResult again = Run({"alice"}, "second pw\r\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "alice: password replaced in " + path_ + "\n");

  const std::string text = ReadText(path_);
  // Alice's new line takes the place of the old one, ahead of the other operator's, and the
  // leading comment survives.
  EXPECT_EQ(text, "# the console's operators\n" + Line("alice") + "\n" + bob_line + "\n");
  Result<OperatorBook> book = OperatorBook::Load(path_);
  ASSERT_TRUE(book.Ok()) << book.Err().Text();
  // The comment line is not counted as an operator.
  EXPECT_EQ(book->Size(), 2u);
  EXPECT_TRUE(book->Verify("alice", "second pw"));
  EXPECT_FALSE(book->Verify("alice", "first pw"));
  EXPECT_FALSE(book->Verify("alice", "second pw\r"));
  EXPECT_TRUE(book->Verify("b.o_b-2", "bob pw"));
  Result<OperatorBook> other_book = OperatorBook::Load(other);
  ASSERT_TRUE(other_book.Ok()) << other_book.Err().Text();
  EXPECT_TRUE(other_book->Verify("carol", "carol pw"));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so nothing beyond owner read and write
  // may be set, whether the file existed before or was created by the command.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> names = FolderNames(dir_.Path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"operators", "other"}));  // no temporary files left
}

TEST_F(OperatorCommandTest, RefusesAndLeavesTheFileAsItWas) {
  const std::string kept = "# kept\n";
  // Has no colon, so it cannot be read as name:hash. The command must give up on such a file even
  // though the password is fine, or it would rewrite content it did not understand.
  const std::string broken = "alice\n";
  struct Case {
    std::string file;  // the file before; empty: none
    std::string input;
    std::string error;
  };
  // A lone line ending counts as an empty password. 1025 bytes is one over the limit, and the 5000
  // bytes without a line break show that unending input gets the same refusal.
  const std::vector<Case> cases = {
      {kept, "", "the password is empty"},
      {kept, "\n", "the password is empty"},
      {kept, "\r\n", "the password is empty"},
      {kept, std::string(1025, 'p') + "\n", "the password is longer than 1024 bytes"},
      {kept, std::string(5000, 'p'), "the password is longer than 1024 bytes"},
      {broken, "pw\n", "operators file " + path_ + ": line 1: expected name:hash"},
  };
  for (const Case& c : cases) {
    std::ofstream(path_, std::ios::trunc) << c.file;
    ChildResult run = Run({"alice"}, c.input);
    // Status 1 means that the arguments were fine but the work failed; unlike status 2, it comes
    // without the hint to try --help.
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quorvel-operator: " + c.error + "\n");
    EXPECT_EQ(ReadText(path_), c.file);
    EXPECT_EQ(FolderNames(dir_.Path()), std::vector<std::string>{"operators"});
  }

  // The parent folder does not exist and is not created. The new content is first written to a
  // temporary file beside the target, so that is the step that fails, and the message names the
  // target.
  const std::string nowhere = dir_ / "missing/operators";
  ChildResult run = Run({"--file", nowhere, "alice"}, "pw\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "quorvel-operator: creating a temporary file beside " + nowhere +
                         ": No such file or directory\n");

  // The longest password taken, and only the first line of the input.
  std::filesystem::remove(path_);
  // Exactly 1024 bytes pass. If the line break or the second line counted, this input would be
  // over the limit and refused.
  ChildResult longest = Run({"alice"}, std::string(1024, 'p') + "\nsecond line\n");
  EXPECT_EQ(longest.status, 0) << longest.err;
  Result<OperatorBook> book = OperatorBook::Load(path_);
  ASSERT_TRUE(book.Ok()) << book.Err().Text();
  EXPECT_TRUE(book->Verify("alice", std::string(1024, 'p')));
}

// A line it writes is what the argon2 command line tool computes for the
// same password, salt and costs.
TEST_F(OperatorCommandTest, WritesWhatTheArgon2ToolComputes) {
  if (!OnPath("argon2")) GTEST_SKIP() << "argon2 is not installed";
  const std::string password = "correct horse battery staple";
  // The tool takes its salt as an argument: draw again (rarely needed) until
  // the random salt has no zero byte.
  std::string hash;
  std::string salt;
  // Sixteen random bytes contain no zero with a chance of (255/256)^16, about 94 percent, so
  // twenty failures in a row are next to impossible. Each draw replaces alice's line, and the loop
  // stops at the first usable salt, so hash and salt come from the same run.
  for (int tries = 0; tries < 20 && salt.empty(); ++tries) {
    ChildResult run = Run({"alice"}, password + "\n");
    ASSERT_EQ(run.status, 0) << run.err;
    // Drops "alice:", six characters, and leaves the encoded hash from its first dollar sign.
    hash = Line("alice").substr(6);
    // The salt is the field before the last one. The inner rfind finds the last dollar sign, the
    // outer one the dollar sign before that, and the 1 steps past it.
    const size_t start = hash.rfind('$', hash.rfind('$') - 1) + 1;
    const std::string salt64 = hash.substr(start, hash.rfind('$') - start);
    // Sixteen bytes take 22 base64 symbols, stored here without padding; Base64Decode insists on
    // padding, so "==" fills the last group up to 24.
    Result<std::vector<uint8_t>> bytes = Base64Decode(salt64 + "==");
    ASSERT_TRUE(bytes.Ok()) << salt64;
    ASSERT_EQ(bytes->size(), 16u);
    if (std::find(bytes->begin(), bytes->end(), 0) == bytes->end()) salt.assign(bytes->begin(), bytes->end());
  }
  ASSERT_FALSE(salt.empty());
  // The password goes in without a line break because the tool hashes its whole standard input.
  // The options repeat the costs in the stored line, and -e prints just the encoded form, which
  // can be compared directly.
  ChildResult tool =
      RunChildWithInput({"argon2", salt, "-id", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-e"}, password);
  ASSERT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.out, hash + "\n");
}

}  // namespace
}  // namespace quorvel
