/*
 * Turns arbitrary bytes into a double-quoted, escaped text. Quote walks the input one decoded rune
 * at a time and tries its cases in order: invalid byte, quote or backslash, printable, then
 * escape. Printable decides by a table of ranges, and AppendHex writes the digits of the numeric
 * escapes.
 */
#include "core/quote.hpp"

#include <array>
#include <cstdint>

#include "core/utf8.hpp"

namespace quorvel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Both ends belong to the range, so a single code point has first equal to last.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Code points that are not printed as they are: controls, spaces other than
// U+0020, format characters, separators, private use and non-characters.
// Unassigned code points are not listed; they print as they are.
constexpr std::array<RuneRange, 20> kNonPrinting{{
    {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
}};

bool Printable(char32_t rune) {
  if (rune < 0x20) return false;
  for (const RuneRange& range : kNonPrinting) {
    if (rune >= range.first && rune <= range.last) return false;
  }
  return true;
}

// Writes a fixed number of digits, highest first, and drops any higher bits: 0xA0 with 4 digits is
// shifted by 12, 8, 4 and 0 and gives 00a0.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    const char32_t rune = decoded.rune;
    if (!decoded.valid) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      // Both characters are printable, so this case must come before the Printable test or they
      // would be copied bare.
      out += '\\';
      out += static_cast<char>(rune);
    } else if (Printable(rune)) {
      out.append(text.substr(0, decoded.size));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            AppendHex(out, rune, 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            AppendHex(out, rune, 4);
          } else {
            out += "\\U";
            AppendHex(out, rune, 8);
          }
      }
    }
    text.remove_prefix(decoded.size);
  }
  out += '"';
  return out;
}

}  // namespace quorvel
