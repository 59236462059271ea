/*
 * Renders the generated manual page with groff and searches the resulting plain text, so the tests
 * judge what a reader sees and not the roff source. One test uses the real command and expects its
 * options, help texts and defaults; the other uses a made-up command full of characters that roff
 * treats specially. Both are skipped when groff is not installed.
 */
#include "cli/man_page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli/cli_flags.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

using testing::OnPath;
using testing::RunChild;
using testing::TempDir;

// The page as a reader sees it: formatted by groff as plain text, on lines
// long enough that nothing is broken or hyphenated. Any roff warning fails.
std::string Rendered(const std::string& page) {
  TempDir dir;
  // The unnamed stream closes here, so the page is complete before groff opens it.
  std::ofstream(dir / "page.1") << page;
  // The -P options turn off the terminal codes for colour, bold and underline, which would
  // otherwise split the searched phrases.
  const auto result =
      RunChild({"groff", "-man", "-Tascii", "-P-cbu", "-rLL=300n", "-ww", dir / "page.1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}

class ManPageTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!OnPath("groff")) GTEST_SKIP() << "groff is not installed";
  }
};

TEST_F(ManPageTest, ListsEveryOptionAsTheHelpDoes) {
  const std::string text = Rendered(ManPage(CliCommand()));
  EXPECT_NE(text.find("quorvel - Encrypted WebSocket based message router"), std::string::npos);
  for (const OptionDef& option : ListedOptions(CliCommand())) {
    std::string heading = "--" + option.long_name;
    if (!option.short_name.empty()) heading = "-" + option.short_name + ", " + heading;
    EXPECT_NE(text.find(heading), std::string::npos) << heading;
    std::string help = option.help;
    if (!option.default_text.empty()) help += " (default: " + option.default_text + ")";
    EXPECT_NE(text.find(help), std::string::npos) << help;
  }
  EXPECT_NE(text.find("completion shell"), std::string::npos);
  EXPECT_NE(text.find("bash zsh fish powershell nushell"), std::string::npos);
}

TEST_F(ManPageTest, TextIsNeverTakenForRoffRequests) {
  // A leading dot or apostrophe marks a roff request and a backslash starts an escape. Unescaped,
  // the help line would vanish and "\fB" would switch to bold.
  const CommandDef command{"tool", "back\\slash", "Tool v0",
                            {{"x", "dry-run", ".starts like a request 'and \\fBnot bold",
                              "C:\\temp", ValueKind::kText}}};
  const std::string text = Rendered(ManPage(command));
  EXPECT_NE(text.find("tool - back\\slash"), std::string::npos) << text;
  EXPECT_NE(text.find("-x, --dry-run text"), std::string::npos) << text;
  EXPECT_NE(text.find(".starts like a request 'and \\fBnot bold (default: C:\\temp)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace quorvel
