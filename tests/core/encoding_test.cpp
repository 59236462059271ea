/*
 * Checks the base64 and hex codecs against small tables of inputs with exact expected results.
 * Good input is compared by its bytes, refused input by the full error text, so wording and
 * reported positions are part of what is fixed here. A decoder's result tests true on success and
 * otherwise carries an error, which is why an ASSERT on it comes before its value or error is
 * read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/bytes.hpp"
#include "core/hex.hpp"

namespace quorvel {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) {
  const auto bytes = BytesOf(text);
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, EncodesWithPadding) {
  // The lengths run through all three padding cases. The last row gives the sixes 62, 63, 63, 62
  // and so covers both symbols, "+" and "/", in which the standard alphabet differs from the URL
  // one.
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(BytesOf(c.plain)), c.encoded);
    const auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(*decoded, Bytes(c.plain));
  }
}

// Breaks are skipped anywhere, even between the two padding signs, and input made of nothing else
// decodes to no bytes without an error.
TEST(Base64, DecodeSkipsLineBreaks) {
  const auto decoded = Base64Decode("\r\nZm9v\nYg\r\n=\n=\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Bytes("foob"));
  const auto only_breaks = Base64Decode("\n");
  ASSERT_TRUE(only_breaks);
  EXPECT_TRUE(only_breaks->empty());
}

TEST(Base64, DecodeRefusals) {
  // Positions count from 0 and include skipped line breaks, so the x in "Zm8=\nx" is byte 5. Input
  // that runs out before any padding is reported at the start of its unfinished group: "Zm9vY"
  // gives 4.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},        // padding missing
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},     // a lone symbol
      {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zm9v Yg==", "illegal base64 data at input byte 4"}, // blanks are not skipped
      {"Zm9v-_==", "illegal base64 data at input byte 4"},  // URL alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm8=\nx", "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    const auto decoded = Base64Decode(c.input);
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.Err().Text(), c.error) << c.input;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "007fabff");
  EXPECT_EQ(HexEncode({}), "");
  for (const char* text : {"007fabff", "007FABFF", "007fAbFf"}) {
    const auto decoded = HexDecode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  const auto empty = HexDecode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, DecodeRefusals) {
  // The row with a zero byte passes its length, since the literal would otherwise end at that
  // byte. A byte above 0x7f is named as the code point of the same value and shown in UTF-8, so
  // 0xe9 becomes U+00E9 with the two bytes c3 a9.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab c", "encoding/hex: invalid byte: U+0020 ' '"},
      // A bad last digit is reported before the odd length.
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string("a\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"a\xe9", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    const auto decoded = HexDecode(c.input);
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.Err().Text(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace quorvel
