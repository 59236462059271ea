/*
 * Compares the exact text produced by JsonWriter and by AppendJsonString, down to the last escape.
 * The writer's calls chain, and members appear in call order until Finish closes the object.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json_writer.hpp"

namespace quorvel {
namespace {

// AppendJsonString adds to the end of its target, so an empty string is passed to see its output
// alone.
std::string Quoted(std::string_view value) {
  std::string out;
  AppendJsonString(out, value);
  return out;
}

TEST(JsonWriter, WritesMembersInOrderCompactly) {
  JsonWriter json;
  // "z" comes first to show that keys are not sorted. The two extreme integers must keep all their
  // digits, which a detour through double would lose, and the last key shows that keys are escaped
  // like values.
  json.String("z", "last first")
      .Int("neg", std::numeric_limits<int64_t>::min())
      .Uint("big", std::numeric_limits<uint64_t>::max())
      .Bool("yes", true)
      .Bool("no", false)
      .String("k\"ey", "");
  EXPECT_EQ(json.Finish(),
            R"({"z":"last first","neg":-9223372036854775808,"big":18446744073709551615,)"
            R"("yes":true,"no":false,"k\"ey":""})");
  EXPECT_EQ(JsonWriter().Finish(), "{}");
}

TEST(JsonWriter, EscapesStrings) {
  // The characters <, > and &, and the separators U+2028 and U+2029, are escaped although JSON
  // does not require it, while 0x7f passes unchanged. The input that starts with a zero byte needs
  // its explicit length of 5.
  const struct {
    std::string input;
    std::string json;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"é世🙂\xe2\x80\xaa", "\"é世🙂\xe2\x80\xaa\""},  // valid UTF-8 stays, U+202A too
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD is kept
      // Each byte of an invalid sequence becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},    // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},              // truncated at the end
      {"\xe4\xb8z", R"("\ufffd\ufffdz")"},            // truncated before ASCII
      {"\xf0\x9f\x99<", R"("\ufffd\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.input), c.json) << c.input;
}

}  // namespace
}  // namespace quorvel
