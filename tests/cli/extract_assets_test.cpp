/*
 * Extracts a small table of embedded files into temporary directories and checks the printed
 * lines, contents, permissions and errors. Files under css, img and js are written below
 * quorvel_assets in table order, and the rest is left out. The failure tests put a file or a
 * folder in the way beforehand, then check that the error names the path and that files written
 * earlier remain.
 */
#include "cli/extract_assets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/capture_stdout.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::CaptureStdout;
using testing::TempDir;

// Each entry is a path, whether it is a folder, and its content. The root files and the docs
// folder are there to prove they are skipped. One script contains a zero byte, so its view is
// given a length of 3; built from the bare literal it would end after "a".
const EmbeddedEntry kFixture[] = {
    {".gitkeep", false, ""},
    {"index.html", false, "<html></html>"},
    {"css", true, ""},
    {"css/style.css", false, "body{}\n"},
    {"img", true, ""},
    {"img/chat.svg", false, "<svg/>"},
    {"js", true, ""},
    {"js/application.js", false, std::string_view("a\0b", 3)},
    {"js/application.js.map", false, "{}"},
    {"docs", true, ""},
    {"docs/x.txt", false, "not extracted"},
};

// A file that cannot be opened reads as an empty string, so compare with non-empty text to prove
// it exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type and keeps the permission bits. The struct starts zeroed, so a
// missing path gives 0 and fails the comparison.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(JoinPath, CleansLikeAPathJoin) {
  // In the third case "." disappears, "a/.." cancels out and the trailing slashes go, leaving
  // "out". A leading ".." stays because nothing precedes it to cancel.
  struct Case {
    const char *a, *b, *want;
  } cases[] = {{"out", "quorvel_assets", "out/quorvel_assets"},
               {"out/", "quorvel_assets", "out/quorvel_assets"},
               {"./a/../out//", "x", "out/x"},
               {"/", "x", "/x"},
               {"../up", "x", "../up/x"},
               {"", "x", "x"}};
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a;
}

TEST(ExtractAssets, WritesTheAssetFoldersInWalkOrder) {
  TempDir dir;
  // This folder does not exist yet, so the extraction has to create it as well as the folders
  // below.
  const std::string out = dir / "out";
  const std::string target = out + "/quorvel_assets";
  ::umask(022);

  CaptureStdout capture;
  const Status err = ExtractAssets(AssetFS(kFixture), out);
  const std::string printed = capture.Take();

  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(printed, "Extracting assets into: " + target + "\n" +
                         "EXTRACT: css/style.css -> " + target + "/css/style.css\n" +
                         "EXTRACT: img/chat.svg -> " + target + "/img/chat.svg\n" +
                         "EXTRACT: js/application.js -> " + target + "/js/application.js\n" +
                         "EXTRACT: js/application.js.map -> " + target + "/js/application.js.map\n");
  EXPECT_EQ(Slurp(target + "/js/application.js"), std::string("a\0b", 3));
  EXPECT_EQ(Slurp(target + "/css/style.css"), "body{}\n");
  // The umask of 022 set above makes these modes independent of the one the test run inherited.
  EXPECT_EQ(Mode(target + "/css/style.css"), 0644u);
  EXPECT_EQ(Mode(target + "/css"), 0755u);
  EXPECT_EQ(Mode(out), 0755u);
  struct stat st {};
  EXPECT_NE(::stat((target + "/index.html").c_str(), &st), 0);
  EXPECT_NE(::stat((target + "/docs").c_str(), &st), 0);
  EXPECT_NE(::stat((target + "/.gitkeep").c_str(), &st), 0);
}

TEST(ExtractAssets, ReplacesExistingFiles) {
  TempDir dir;
  const std::string css = dir / "quorvel_assets/css";
  // The old text is 15 characters and the new one 7, so a write that did not truncate would leave
  // a visible tail.
  ASSERT_EQ(::system(("mkdir -p " + css + " && printf 'old old old old' > " + css + "/style.css").c_str()), 0);
  CaptureStdout capture;
  ASSERT_FALSE(ExtractAssets(AssetFS(kFixture), dir.Path()));
  EXPECT_EQ(Slurp(css + "/style.css"), "body{}\n");
}

TEST(ExtractAssets, FirstFailureStopsAndKeepsEarlierFiles) {
  TempDir dir;
  const std::string target = dir / "quorvel_assets";
  // A file where the img folder should go.
  ASSERT_EQ(::system(("mkdir -p " + target + " && touch " + target + "/img").c_str()), 0);

  CaptureStdout capture;
  const Status err = ExtractAssets(AssetFS(kFixture), dir.Path());
  const std::string printed = capture.Take();

  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "creating directory for \"" + target + "/img/chat.svg\": mkdir " + target +
                             "/img: Not a directory");
  // The css folder comes before img in the table, so its file was already written when the error
  // occurred.
  EXPECT_EQ(Slurp(target + "/css/style.css"), "body{}\n");
  EXPECT_EQ(printed.find("img/chat.svg ->"), std::string::npos);
}

TEST(ExtractAssets, WriteFailureNamesTheFile) {
  TempDir dir;
  const std::string css = dir / "quorvel_assets/css";
  ASSERT_EQ(::system(("mkdir -p " + css + "/style.css").c_str()), 0);  // a folder in the file's place
  CaptureStdout capture;
  const Status err = ExtractAssets(AssetFS(kFixture), dir.Path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "writing file \"" + css + "/style.css\": open " + css + "/style.css: Is a directory");
}

}  // namespace
}  // namespace quorvel
