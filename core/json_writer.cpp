/*
 * Writes a JSON object by appending to a single string. Each member method has Key write the
 * separating comma, the name and the colon, then appends its value. Finish adds the closing brace
 * and moves the text out, so it must be the last call. Names are not compared, so a repeated key
 * is written twice.
 */
#include "core/json_writer.hpp"

#include <charconv>

#include "core/utf8.hpp"

namespace quorvel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and ec needs no check.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  // Room for the common case of nothing to escape, so that a long text is
  // not copied again each time the string doubles.
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  size_t plain_from = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  // Flushes the pending plain run, adds the replacement and skips width input bytes. For a"b it
  // runs at i = 1: a is copied, then \", and the next run starts at 2.
  const auto escape = [&](std::string_view replacement, size_t width) {
    out.append(value.substr(plain_from, i - plain_from));
    out.append(replacement);
    i += width;
    plain_from = i;
  };
  while (i < value.size()) {
    const auto byte = static_cast<uint8_t>(value[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': escape("\\\"", 1); continue;
        case '\\': escape("\\\\", 1); continue;
        case '\b': escape("\\b", 1); continue;
        case '\f': escape("\\f", 1); continue;
        case '\n': escape("\\n", 1); continue;
        case '\r': escape("\\r", 1); continue;
        case '\t': escape("\\t", 1); continue;
        case '<':
        case '>':
        case '&':
          break;
        default:
          if (byte >= 0x20) {
            ++i;
            continue;
          }
      }
      const char code[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      escape(std::string_view(code, sizeof code), 1);
      continue;
    }
    const DecodedRune decoded = DecodeRune(value.substr(i));
    // Only one byte is skipped, so decoding resumes at the very next one and two stray 0xFF bytes
    // give two replacements.
    if (!decoded.valid) {
      escape("\\ufffd", 1);
    } else if (decoded.rune == 0x2028) {
      // U+2028 and U+2029 are legal in JSON but ended a line inside older JavaScript string
      // literals.
      escape("\\u2028", decoded.size);
    } else if (decoded.rune == 0x2029) {
      escape("\\u2029", decoded.size);
    } else {
      i += decoded.size;
    }
  }
  // Copies the last run, which is the whole value when nothing was escaped.
  out.append(value.substr(plain_from));
  out += '"';
}

void JsonWriter::Key(std::string_view key) {
  if (!empty_) out_ += ',';
  empty_ = false;
  AppendJsonString(out_, key);
  out_ += ':';
}

JsonWriter& JsonWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  AppendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::string_view key, uint64_t value) {
  Key(key);
  AppendInteger(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

std::string JsonWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace quorvel
