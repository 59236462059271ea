/*
 * Makes, reads, prints and hashes 16-byte ids. ParseUuid first reduces each accepted form to
 * either 32 bare digits or the hyphenated layout, then reads two digits per byte through ReadByte.
 * String writes the hyphenated layout, so its result can always be parsed back to the same id.
 * Random ids come from FillRandom, with the version and variant bits set afterwards.
 */
#include "core/uuid.hpp"

#include <cstring>

#include "core/hex.hpp"
#include "core/quote.hpp"
#include "core/random.hpp"

namespace quorvel {

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Where each byte's two digits start in the 36-character form.
constexpr std::array<size_t, 16> kByteOffsets{0,  2,  4,  6,  9,  11, 14, 16,
                                              19, 21, 24, 26, 28, 30, 32, 34};

// Needs at + 1 to be inside text, which callers ensure by checking the length first. On a bad
// digit out keeps its old value.
bool ReadByte(std::string_view text, size_t at, uint8_t& out) {
  const int high = HexDigitValue(text[at]);
  const int low = HexDigitValue(text[at + 1]);
  if (high < 0 || low < 0) return false;
  out = static_cast<uint8_t>(high << 4 | low);
  return true;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Uuid::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23,
    // where ParseUuid looks for them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::IsZero() const {
  // OR-ing all the bytes together leaves zero only if every one of them is zero.
  uint8_t any = 0;
  for (const uint8_t b : bytes) any |= b;
  return any == 0;
}

Uuid NewUuidV4() {
  Uuid id;
  if (Status err = FillRandom(id.bytes)) throw Fault("NewUuidV4(): " + err->Text());
  // Replaces the high four bits only: 0x9C becomes 0x4C, so the third group of the text starts
  // with 4.
  id.bytes[6] = (id.bytes[6] & 0x0F) | 0x40;  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  id.bytes[8] = (id.bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  return id;
}

Result<Uuid> ParseUuid(std::string_view text) {
  Uuid id;
  switch (text.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualFoldAscii(text.substr(0, 9), kUrnPrefix)) {
        return Error("invalid urn prefix: " + Quote(text.substr(0, 9)));
      }
      text.remove_prefix(9);
      break;
    case 36 + 2:
      // The enclosing characters, usually braces, are not checked.
      text.remove_prefix(1);
      break;
    case 32:
      for (size_t i = 0; i < id.bytes.size(); ++i) {
        if (!ReadByte(text, i * 2, id.bytes[i])) return Error("invalid UUID format");
      }
      return id;
    default:
      return Error("invalid UUID length: " + std::to_string(text.size()));
  }
  // At least 36 characters remain on every path to this point, so these fixed indexes are in
  // range.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return Error("invalid UUID format");
  }
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (!ReadByte(text, kByteOffsets[i], id.bytes[i])) return Error("invalid UUID format");
  }
  return id;
}

}  // namespace quorvel

size_t std::hash<quorvel::Uuid>::operator()(const quorvel::Uuid& id) const noexcept {
  // Ids are random, so folding the two halves spreads them well.
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  // Multiplying one half first keeps an id with two equal halves from folding to zero, as a plain
  // XOR would.
  return static_cast<size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
