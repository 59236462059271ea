/*
 * Checks that UUID texts in several forms parse to the same bytes and print in one lower-case
 * form, that malformed texts are refused with a precise message, and that new ids are distinct
 * version 4 values. The accepted texts have four lengths: 36 with hyphens, 32 without, 38 with an
 * enclosing pair and 45 with a urn prefix. A refused prefix is shown quoted, with the same kind of
 * escapes that the Quote test covers.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/quote.hpp"
#include "core/uuid.hpp"

namespace quorvel {
namespace {

constexpr char kText[] = "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f";

TEST(Uuid, ParsesEveryAcceptedForm) {
  const char* forms[] = {
      "3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f",
      "3F2B8C1E-9D4A-4E6B-8F0C-1A2B3C4D5E6F",
      "3f2b8c1e9d4a4e6b8f0c1a2b3c4d5e6f",
      "3F2B8C1E9D4A4E6B8F0C1A2B3C4D5E6F",
      "{3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f}",
      "x3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6fy",  // the enclosing pair is not checked
      "urn:uuid:3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f",
      "URN:UUID:3F2B8C1E-9D4A-4E6B-8F0C-1A2B3C4D5E6F",
  };
  for (const char* form : forms) {
    const auto id = ParseUuid(form);
    ASSERT_TRUE(id) << form << ": " << id.Err().Text();
    EXPECT_EQ(id->String(), kText) << form;
  }
  EXPECT_EQ(ParseUuid(kText)->bytes[0], 0x3f);
  EXPECT_EQ(ParseUuid(kText)->bytes[15], 0x6f);
}

TEST(Uuid, ParseRefusals) {
  // Both prefix cases have nine bytes before the 36 of the UUID, 45 in total, so they get past the
  // length check. Likewise the misplaced hyphen keeps the length at 36 and fails on the format
  // instead.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6", "invalid UUID length: 35"},
      {"3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f0", "invalid UUID length: 37"},
      {"urn:uuid-3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f", "invalid urn prefix: \"urn:uuid-\""},
      {"\"a\\\n\tb\x01\xff:" + std::string(kText), R"(invalid urn prefix: "\"a\\\n\tb\x01\xff:")"},
      {"3f2b8c1e_9d4a-4e6b-8f0c-1a2b3c4d5e6f", "invalid UUID format"},
      {"3f2b8c1e-9d4a-4e6b-8f0c1-a2b3c4d5e6f", "invalid UUID format"},
      {"3g2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f", "invalid UUID format"},
      {"3f2b8c1e9d4a4e6b8f0c1a2b3c4d5e6g", "invalid UUID format"},
      {"{3f2b8c1e-9d4a-4e6b-8f0c+1a2b3c4d5e6f}", "invalid UUID format"},
      {"urn:uuid:3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6x", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    const auto id = ParseUuid(c.input);
    ASSERT_FALSE(id) << c.input;
    EXPECT_EQ(id.Err().Text(), c.error) << c.input;
  }
}

TEST(Uuid, NewIsVersion4AndUnique) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = NewUuidV4();
    const std::string text = id.String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 starts the fourth group, whose top two bits are fixed at 10, which leaves the
    // digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(*ParseUuid(text), id);
    EXPECT_FALSE(id.IsZero());
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_TRUE(Uuid{}.IsZero());
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
}

TEST(Quote, EscapesLikeAnErrorTextShould) {
  const struct {
    std::string input;
    std::string quoted;
  } cases[] = {
      {"plain", R"("plain")"},
      {"Grüße 世界 🙂", "\"Grüße 世界 🙂\""},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u2028\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xc3(\xe2\x82", R"("\xc3(\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.input), c.quoted) << c.input;
}

}  // namespace
}  // namespace quorvel
