/*
 * Converts between UTF-8 bytes and code points, one code point per call. Decoding takes the length
 * and the second byte's permitted range from the lead byte, then shifts in six bits for each byte
 * that follows. Encoding goes the other way and picks the length from the size of the value. No
 * state is kept between calls, so a caller walks a text by dropping the returned size each time.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace quorvel {

namespace {

bool InRange(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  size_t size = 0;
  // The second byte's range is narrower after some leads: that excludes
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  char32_t rune = 0;
  // C0 and C1 could only start overlong forms of values below 0x80, so they fall to the last
  // branch, as do stray continuation bytes 80 to BF.
  if (InRange(lead, 0xC2, 0xDF)) {
    size = 2;
    rune = lead & 0x1F;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    size = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    size = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  // The size test must come first: it keeps this read of byte(1) and the loop's reads inside text.
  if (text.size() < size || !InRange(byte(1), low, high)) return {0xFFFD, 1, false};
  // For E2 82 AC the lead leaves 2, this step gives 0x82, and the loop gives 0x20AC.
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (!InRange(byte(i), 0x80, 0xBF)) return {0xFFFD, 1, false};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace quorvel
