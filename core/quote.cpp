#include "core/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace quorvel {

namespace {

// Decodes one UTF-8 sequence at the front of s; returns its length, or 0 when
// the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, uint32_t& rune) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Control characters and the other invisible code points that get escapes.
bool Printable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[16];
  while (!text.empty()) {
    uint32_t rune = 0;
    const size_t len = DecodeRune(text, rune);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(rune)) {
          out.append(text.substr(0, len));
        } else if (rune < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", rune);
          out += buf;
        } else if (rune <= 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", rune);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", rune);
          out += buf;
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace quorvel
