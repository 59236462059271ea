/*
 * Converts between bytes and padded base64 text, three bytes to four symbols. Encoding indexes the
 * alphabet directly, while decoding goes through a reverse table built from that same alphabet at
 * compile time. The decoder works quantum by quantum and gives up at the first misfit with its
 * offset, so a caller gets the full result or an error, not a partial one.
 */
#include "core/base64.hpp"

#include <array>

namespace quorvel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values stop at 63, so this marker cannot be mistaken for one.
constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

bool LineBreak(char c) { return c == '\n' || c == '\r'; }

Error IllegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits: "M" becomes 0x4D0000, giving 19 and 16, so "TQ=="; "Ma"
    // gives "TWE=".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  // One quantum of up to four symbols per turn; padding ends the input.
  while (true) {
    std::array<uint8_t, 4> symbols{};
    size_t count = 0;  // symbols of this quantum read so far
    bool padded = false;
    while (count < 4) {
      if (pos == text.size()) {
        // Input may end without padding only between quanta; empty text therefore decodes to no
        // bytes.
        if (count == 0) return out;
        // A partial quantum without its padding.
        return IllegalAt(pos - count);
      }
      const char c = text[pos++];
      const uint8_t value = kDecodeTable[static_cast<uint8_t>(c)];
      if (value != kNotInAlphabet) {
        symbols[count++] = value;
        continue;
      }
      if (LineBreak(c)) continue;
      // One symbol carries only 6 bits, less than a byte, so padding needs at least two before it:
      // "T===" reports byte 1.
      if (c != '=' || count < 2) return IllegalAt(pos - 1);
      if (count == 2) {
        // "xx=" needs its second "=".
        while (pos < text.size() && LineBreak(text[pos])) ++pos;
        if (pos == text.size()) return IllegalAt(text.size());
        if (text[pos] != '=') return IllegalAt(pos - 1);
        ++pos;
      }
      // Only line breaks may follow the padding.
      while (pos < text.size() && LineBreak(text[pos])) ++pos;
      if (pos < text.size()) return IllegalAt(pos);
      padded = true;
      break;
    }
    // Symbols not read stay zero from the initialisation, and count - 1 bytes come out. "TWE="
    // gives 0x4D6100, of which 0x4D and 0x61 are kept. Leftover low bits are dropped, so "TR=="
    // decodes to the same byte as "TQ==".
    const uint32_t v = uint32_t{symbols[0]} << 18 | uint32_t{symbols[1]} << 12 |
                       uint32_t{symbols[2]} << 6 | symbols[3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (count >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (count == 4) out.push_back(static_cast<uint8_t>(v));
    if (padded) return out;
  }
}

}  // namespace quorvel
