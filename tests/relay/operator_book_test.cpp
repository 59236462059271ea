// The operators file: which lines it takes, which it refuses with their
// number, and whose passwords it confirms.
#include "server/relay/operator_book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "server/relay/password_hash.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::OnPath;
using testing::RunChildWithInput;
using testing::TempDir;

// Cheap costs: these tests are about the file, not the hash's strength.
constexpr Argon2idCosts kCheap{64, 1, 1};

// Reports a failure with ADD_FAILURE because the fatal ASSERT macros can't be used in a function
// that returns a value. The empty string then lets the test go on, already marked as failed.
std::string Hash(const std::string& password, Argon2idCosts costs = kCheap) {
  Result<std::string> hash = HashPassword(password, costs);
  if (!hash) ADD_FAILURE() << hash.Err().Text();
  return hash ? *hash : "";
}

class OperatorBookTest : public ::testing::Test {
 protected:
  // Must stay above path_: members are initialized in the order they are declared, and path_ is
  // built from this folder.
  TempDir dir_;
  std::string path_ = dir_ / "operators";

  Result<OperatorBook> LoadText(const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file. Truncating lets one test load several texts in turn.
    std::ofstream(path_, std::ios::trunc) << text;
    return OperatorBook::Load(path_);
  }
};

TEST_F(OperatorBookTest, TakesOneOperatorALineAndSkipsBlankAndCommentLines) {
  // 64 characters is the longest name allowed; the next test refuses one of 65.
  const std::string long_name(64, 'z');
  Result<OperatorBook> book = LoadText("# console operators\n\nalice:" + Hash("alice pw") + "\n" +
                                       "b.o_b-2:" + Hash("bob pw") + "\n" + long_name + ":" +
                                       Hash("zed pw"));  // no line end at the end
  ASSERT_TRUE(book.Ok()) << book.Err().Text();
  EXPECT_EQ(book->Size(), 3u);
  EXPECT_TRUE(book->Has("alice"));
  EXPECT_TRUE(book->Has("b.o_b-2"));
  EXPECT_TRUE(book->Has(long_name));
  EXPECT_FALSE(book->Has("Alice"));
  EXPECT_FALSE(book->Has("# console operators"));
  EXPECT_FALSE(book->Has(""));

  struct Case {
    std::string name;
    std::string password;
    bool right;
  };
  // The wrong passwords differ by a single byte at the end or belong to another line, so a
  // comparison by prefix or against any line's hash would show up here.
  const std::vector<Case> cases = {
      {"alice", "alice pw", true},
      {"b.o_b-2", "bob pw", true},
      {long_name, "zed pw", true},
      {"alice", "bob pw", false},      // another operator's password
      {"alice", "alice pw ", false},   // one byte more
      {"alice", "alice p", false},     // one byte less
      {"alice", "", false},
      {"Alice", "alice pw", false},    // names are exact
      {"carol", "alice pw", false},    // unknown
      {"", "", false},
      {"alice:alice pw", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(book->Verify(c.name, c.password), c.right) << c.name << " / " << c.password;
  }
}

TEST_F(OperatorBookTest, RefusesTheFileAtItsFirstMalformedLine) {
  const std::string good = Hash("pw");
  // The search starts at 1 to pass over the leading "$" and finds the one after "argon2id". The
  // variant cases put another name before this tail; the v=16 case also drops its first 5
  // characters, "v=19$", and keeps "m=64,t=1,p=1$" and the rest.
  const std::string tail = good.substr(good.find("$", 1) + 1);  // "v=19$m=..."
  const std::string wrong_form = "not an Argon2id hash ($argon2id$v=19$m=...,t=...,p=...$salt$hash)";
  const std::string bad_name = "a name is 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'";
  struct Case {
    std::string text;
    std::string error;  // after "operators file PATH: "
  };
  const std::vector<Case> cases = {
      {"alice\n", "line 1: expected name:hash"},
      {"alice " + good + "\n", "line 1: expected name:hash"},
      {"# ok\n\n:" + good + "\n", "line 3: " + bad_name},
      {"al ice:" + good + "\n", "line 1: " + bad_name},
      {"al#ice:" + good + "\n", "line 1: " + bad_name},
      {" alice:" + good + "\n", "line 1: " + bad_name},
      {std::string(65, 'a') + ":" + good + "\n", "line 1: " + bad_name},
      {"alice:\n", "line 1: " + wrong_form},
      {"alice:" + good + " \n", "line 1: " + wrong_form},
      {"alice:" + good + "\r\n", "line 1: " + wrong_form},
      {"alice: " + good + "\n", "line 1: " + wrong_form},
      {"alice:$argon2i$" + tail + "\n", "line 1: " + wrong_form},
      {"alice:$argon2d$" + tail + "\n", "line 1: " + wrong_form},
      {"alice:" + good + "\nbob:$argon2id$v=16$" + tail.substr(5) + "\n", "line 2: " + wrong_form},
      {"alice:" + good + "\nbob:" + good + "\nalice:" + good + "\n", "line 3: alice is on line 1 already"},
      {"alice:$argon2id$v=19$m=2097152,t=1,p=1$c2FsdHNhbHRzYWx0$" + std::string(43, 'A') + "\n",
       "line 1: costs out of range (m from 8 KiB a lane to 1048576, t from 1 to 64, p from 1 to 16)"},
  };
  for (const Case& c : cases) {
    Result<OperatorBook> book = LoadText(c.text);
    ASSERT_FALSE(book.Ok()) << c.text;
    // The whole text is compared, so the path, the line number and the reason are all fixed by
    // these cases.
    EXPECT_EQ(book.Err().Text(), "operators file " + path_ + ": " + c.error) << c.text;
  }

  Result<OperatorBook> missing = OperatorBook::Load(dir_ / "none");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Text(), "operators file " + (dir_ / "none") + ": cannot read it: No such file or directory");
  // On Linux a directory can be opened for reading and fails only when it is read, so this guards
  // against a folder passing for an empty file.
  Result<OperatorBook> folder = OperatorBook::Load(dir_.Path());
  ASSERT_FALSE(folder.Ok());
  EXPECT_EQ(folder.Err().Text(), "operators file " + dir_.Path() + ": cannot read it: Is a directory");
}

TEST_F(OperatorBookTest, AnEmptyFileIsAnEmptyBook) {
  for (const std::string text : {"", "\n\n", "# nobody yet\n"}) {
    Result<OperatorBook> book = LoadText(text);
    ASSERT_TRUE(book.Ok()) << book.Err().Text();
    EXPECT_EQ(book->Size(), 0u);
    // An empty book has no line to take costs from, and Verify must still answer false.
    EXPECT_FALSE(book->Verify("alice", "pw"));
  }
}

// The time of a refusal must not tell a known name from an unknown one: the
// unknown name is checked against a hash of the costs most lines use, so
// one cheap line among dearer ones does not set the pace.
TEST_F(OperatorBookTest, AnUnknownNameTakesAboutAsLongAsAKnownOne) {
  // 16384 KiB over two passes against kCheap's 64 KiB over one is about 512 times the memory work,
  // which sets the two kinds of line clearly apart.
  const Argon2idCosts dear{16384, 2, 1};
  // The cheap line comes first and the dear ones are two of three, so taking the costs of the
  // first line for unknown names would fail the test.
  Result<OperatorBook> book = LoadText("cheap:" + Hash("pw") + "\nalice:" + Hash("pw", dear) + "\nbob:" +
                                       Hash("pw", dear) + "\n");
  ASSERT_TRUE(book.Ok()) << book.Err().Text();
  auto median_of = [&](std::string_view name) {
    std::vector<double> seconds;
    for (int i = 0; i < 7; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(book->Verify(name, "wrong"));
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    // With seven runs sorted, this is index 3, the middle one, so a few runs slowed by other work
    // on the machine don't move the result.
    return seconds[seconds.size() / 2];
  };
  const double known = median_of("alice");
  const double unknown = median_of("mallory");
  const double cheap = median_of("cheap");
  // With a known name at 20 ms, the unknown one has to take between 10 and 40 ms. A check at the
  // cheap costs would take less than 4 ms, given the last expectation, and fall below the band.
  EXPECT_GT(unknown, known * 0.5) << "known " << known << " s, unknown " << unknown << " s";
  EXPECT_LT(unknown, known * 2.0) << "known " << known << " s, unknown " << unknown << " s";
  // Without this gap the two checks above would prove little, since cheap and dear costs would
  // both fit the band.
  EXPECT_LT(cheap * 5, known) << "the dear costs should stand out: cheap " << cheap << " s";
}

// Lines made by the argon2 command line tool (built on libargon2, as this
// relay is) are read and checked alike.
TEST_F(OperatorBookTest, ReadsLinesMadeByTheArgon2Tool) {
  if (!OnPath("argon2")) GTEST_SKIP() << "argon2 is not installed";
  auto tool = [](const std::string& variant, const std::string& password) {
    // The tool reads the password from standard input; -k gives the memory in KiB and -e prints
    // only the encoded hash. Two lanes are used here, where the other hashes in these tests have
    // one.
    testing::ChildResult made =
        RunChildWithInput({"argon2", "somesaltsalt", variant, "-t", "2", "-k", "1024", "-p", "2", "-e"}, password);
    EXPECT_EQ(made.status, 0) << made.err;
    std::string line = made.out;
    // The tool ends its output with a line end. LoadText's callers add their own, and the
    // variant's prefix is checked on the bare line.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  };
  const std::string made = tool("-id", "tool's pw");
  EXPECT_TRUE(made.starts_with("$argon2id$v=19$m=1024,t=2,p=2$")) << made;
  Result<OperatorBook> book = LoadText("alice:" + made + "\n");
  ASSERT_TRUE(book.Ok()) << book.Err().Text();
  EXPECT_TRUE(book->Verify("alice", "tool's pw"));
  // The line end is not part of the password, so adding one must fail like any other extra byte.
  EXPECT_FALSE(book->Verify("alice", "tool's pw\n"));

  // Only the variant differs from the line accepted above, so it alone causes the refusal.
  Result<OperatorBook> argon2i = LoadText("alice:" + tool("-i", "tool's pw") + "\n");
  ASSERT_FALSE(argon2i.Ok());
  EXPECT_EQ(argon2i.Err().Text(), "operators file " + path_ +
                                      ": line 1: not an Argon2id hash ($argon2id$v=19$m=...,t=...,p=...$salt$hash)");
}

}  // namespace
}  // namespace quorvel
