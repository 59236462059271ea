/*
 * Checks the order in which an asset set lists its entries and which names it agrees to read,
 * using a small table given out of order, and then reads one file from the built-in set.
 */
#include "server/assets/asset_fs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// "css.txt" is here because plain byte order would put it before "css/a.css": "." is 0x2E and "/"
// is 0x2F. The walk must finish the folder first.
const EmbeddedEntry kEntries[] = {
    {"css.txt", false, "t"}, {"css", true, ""},      {"css/a.css", false, "a"},
    {".gitkeep", false, ""}, {"css/sub", true, ""},  {"css/sub/b.css", false, "b"},
    {"js", true, ""},        {"index.html", false, "<html>"},
};

TEST(AssetFS, WalksFoldersBeforeTheirSiblingsInNameOrder) {
  const AssetFS fs(kEntries);
  std::vector<std::string> paths;
  for (const auto& e : fs.Entries()) paths.emplace_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".gitkeep", "css", "css/a.css", "css/sub", "css/sub/b.css",
                                             "css.txt", "index.html", "js"}));
}

TEST(AssetFS, ReadsFilesAndRefusesEverythingElse) {
  const AssetFS fs(kEntries);
  EXPECT_EQ(*fs.ReadFile("css/sub/b.css"), "b");
  EXPECT_EQ(*fs.ReadFile(".gitkeep"), "");
  struct Case {
    const char* name;
    const char* error;
  } refused[] = {
      {"", "open : invalid argument"},
      {"/index.html", "open /index.html: invalid argument"},
      {"css/", "open css/: invalid argument"},
      {"css//a.css", "open css//a.css: invalid argument"},
      {"./index.html", "open ./index.html: invalid argument"},
      {"css/../index.html", "open css/../index.html: invalid argument"},
      {"..", "open ..: invalid argument"},
      {"missing.js", "open missing.js: file does not exist"},
      {"css", "read css: is a directory"},
  };
  // Malformed names fail as such even where a cleaned-up form exists, as with "/index.html". A
  // folder gets past opening and fails on the read, hence the other prefix.
  for (const Case& c : refused) {
    const auto r = fs.ReadFile(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.Err().Text(), c.error);
  }
}

TEST(AssetFS, BuiltinSetHoldsThePlaceholder) {
  EXPECT_EQ(*AssetFS::Builtin().ReadFile(".gitkeep"), "");
}

}  // namespace
}  // namespace quorvel
