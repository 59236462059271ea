/*
 * Guesses a content type by running tests in a fixed order and returning at the first that holds.
 * Markup is tried first, past leading whitespace; the signature table, MP4 and WebM are then
 * matched from the very first byte. The scan for binary bytes comes last and only chooses between
 * plain text and the generic type. The returned views point at string literals, so they do not
 * depend on the data examined.
 */
#include "server/assets/content_sniff.hpp"

#include <array>
#include <cstdint>

namespace quorvel {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and escape (0x1B) fall in the gaps between these
// ranges. Bytes from 0x20 up pass too, so UTF-8 text is not taken for binary.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char ToUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

// A signature with a mask: data[i] & mask[i] == pattern[i]; an empty mask
// means exact bytes.
struct Masked {
  // Where a mask byte is zero the pattern byte must be zero as well, because the pattern is
  // compared with the masked data. The four bytes after "RIFF" are skipped this way.
  std::string_view mask;
  // Written with the sv suffix in the table: a view made from a plain char pointer would end at
  // the first zero byte.
  std::string_view pattern;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const Masked& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    const auto m = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Tags that start an HTML document, matched after leading whitespace,
// without regard to case, and followed by a blank or ">".
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,  "<STYLE"sv, "<TITLE"sv, "<B"sv,   "<BODY"sv,  "<BR"sv, "<P"sv, "<!--"sv,
};

// Signatures matched at the very start of the data, in order.
constexpr std::array kSignatures = {
    Masked{""sv, "%PDF-"sv, "application/pdf"sv},
    Masked{""sv, "%!PS-Adobe-"sv, "application/postscript"sv},
    Masked{""sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Masked{""sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Masked{""sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    // Images.
    Masked{""sv, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Masked{""sv, "\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Masked{""sv, "BM"sv, "image/bmp"sv},
    Masked{""sv, "GIF87a"sv, "image/gif"sv},
    Masked{""sv, "GIF89a"sv, "image/gif"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv},
    Masked{""sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Masked{""sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    // Audio and video.
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"sv},
    Masked{""sv, "ID3"sv, "audio/mpeg"sv},
    Masked{""sv, "OggS\x00"sv, "application/ogg"sv},
    Masked{""sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
    // Fonts.
    Masked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"sv},
    Masked{""sv, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    Masked{""sv, "OTTO"sv, "font/otf"sv},
    Masked{""sv, "ttcf"sv, "font/collection"sv},
    Masked{""sv, "wOFF"sv, "font/woff"sv},
    Masked{""sv, "wOF2"sv, "font/woff2"sv},
    // Archives and the like.
    Masked{""sv, "\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Masked{""sv, "PK\x03\x04"sv, "application/zip"sv},
    Masked{""sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Masked{""sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Masked{""sv, "\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// MatchMasked indexes the mask by the pattern's length, so a shorter mask would be read past its
// end; a wrong entry stops the build instead.
static_assert(
    [] {
      for (const Masked& sig : kSignatures) {
        if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) return false;
      }
      return true;
    }(),
    "a mask must be as long as its pattern");

bool IsHtml(std::string_view data) {
  for (std::string_view tag : kHtmlTags) {
    // Data of the same length as the tag is refused too, since the byte after the tag is read
    // below. "<b>" matches "<B", while "<body>" fails there on the "o" and matches its own entry.
    if (data.size() <= tag.size()) continue;
    bool match = true;
    for (size_t i = 0; i < tag.size() && match; ++i) {
      match = ToUpper(static_cast<unsigned char>(data[i])) == static_cast<unsigned char>(tag[i]);
    }
    const char next = data[tag.size()];
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

uint32_t BigEndian32(std::string_view d) {
  // Going through unsigned char first keeps bytes above 0x7F from being sign-extended. The caller
  // must supply at least four bytes; 00 00 00 18 gives 24.
  return static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
}

// An ISO media file whose "ftyp" box names the mp4 brand.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box = BigEndian32(data);
  // The whole box must lie in the data, which the caller has cut to 512 bytes, so a longer box is
  // not recognised.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its brands at 8, 16 and 20. Three letters are compared, so "mp41" and
  // "mp42" both match; a box too small for a brand never enters the loop.
  for (size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer starting at `at`.
size_t VintLength(std::string_view data, size_t at) {
  const auto first = static_cast<unsigned char>(data[at]);
  size_t len = 1;
  // The length is one more than the number of leading zero bits: 0x84 gives 1 and 0x40 gives 2. A
  // zero byte has no marker bit and gives 9.
  for (unsigned mask = 0x80; len <= 8 && (first & mask) == 0; mask >>= 1) ++len;
  return len;
}

// An EBML document whose DocType is "webm".
bool IsWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  // Looks for the two-byte DocType id at each offset below 38 instead of walking the elements
  // before it.
  for (size_t at = 4; at + 1 < data.size() && at < 38;) {
    if (data[at] == '\x42' && data[at + 1] == '\x82') {
      at += 2;
      if (at >= data.size()) return false;
      at += VintLength(data, at);
      // The size field is stepped over, not read: in 42 82 84 "webm" the 84 takes one byte and the
      // text follows. The bounds test must come first, as substr throws when at lies beyond the
      // end.
      return at + 4 <= data.size() && data.substr(at, 4) == "webm";
    }
    ++at;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  // The cut holds for every test below, so a binary byte after the first 512 does not change the
  // answer.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  size_t start = 0;
  while (start < data.size() && IsWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  // Only the markup tests use this view. A space before "%PDF-" therefore keeps the PDF signature
  // from matching.
  const std::string_view text = data.substr(start);
  if (IsHtml(text)) return "text/html; charset=utf-8";
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Order counts: the vnd.ms-fontobject entry looks only at bytes 34 and 35, and a PNG with "LP"
  // there is still a PNG because its entry comes earlier.
  for (const Masked& sig : kSignatures) {
    if (MatchMasked(data, sig)) return sig.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";

  // Empty data runs no step of this loop and ends up as plain text.
  for (const char c : data) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quorvel
