/*
 * Turns log values into text and shortens long ones. LogValue::AppendTo picks the format by the
 * type held, and ClipLogText cuts at a character boundary and notes the full length.
 */
#include "log/logger.hpp"

#include <charconv>
#include <cmath>

namespace quorvel {

namespace {

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Without a precision, to_chars writes the shortest digits that read back as the same double, at
  // most 24 characters, so the result always fits.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

template <class I>
void AppendInt(std::string& out, I i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

}  // namespace

std::string ClipLogText(std::string_view text) {
  if (text.size() <= kMaxLogValue) return std::string(text);
  size_t keep = kMaxLogValue;
  // Not inside a UTF-8 sequence: back off continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += "\xE2\x80\xA6[";  // "…"
  // This is the length of the original text, not of the part removed.
  AppendInt(out, text.size());
  out += " bytes]";
  return out;
}

void LogValue::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { out += s; }
    void operator()(int64_t i) const { AppendInt(out, i); }
    void operator()(uint64_t u) const { AppendInt(out, u); }
    void operator()(double d) const { AppendDouble(out, d); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::chrono::duration<double> d) const {
      // The count is in seconds, so 1500 milliseconds prints as 1.5s.
      AppendDouble(out, d.count());
      out += 's';
    }
  };
  std::visit(Visitor{out}, v_);
}

}  // namespace quorvel
