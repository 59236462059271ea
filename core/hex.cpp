#include "core/hex.hpp"

#include <array>
#include <cstdio>

#include "core/utf8.hpp"

namespace quorvel {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

Error InvalidByte(char c) {
  // The byte is named as the code point of the same value, and shown as a
  // character when it is a printable one.
  const auto value = static_cast<uint8_t>(c);
  std::array<char, 8> code{};
  std::snprintf(code.data(), code.size(), "U+%04X", static_cast<unsigned>(value));
  std::string text = "encoding/hex: invalid byte: ";
  text += code.data();
  const bool printable = (value >= 0x20 && value < 0x7F) || (value >= 0xA1 && value != 0xAD);
  if (printable) {
    text += " '";
    AppendRune(text, value);
    text += '\'';
  }
  return Error(std::move(text));
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    if (high < 0) return InvalidByte(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (low < 0) return InvalidByte(text[i + 1]);
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  if (i < text.size()) {
    // A bad last digit is the earlier fault, so it is reported first.
    if (HexDigitValue(text[i]) < 0) return InvalidByte(text[i]);
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace quorvel
