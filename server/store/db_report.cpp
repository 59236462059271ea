#include "server/store/db_report.hpp"

#include <cctype>
#include <cstdio>

#include "log/std_logger.hpp"

namespace quorvel {

namespace {

// Texts are quoted and escaped so that the entry stays on one line.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Texts bound to statements are message contents, metadata and ids; a
// report shows only ids (36-character UUID texts) and the size of anything
// else, so that no conversation reaches the log through it.
bool LooksLikeId(std::string_view v) {
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct ValueAppender {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "NULL"; }
  void operator()(int64_t v) const { out += std::to_string(v); }
  void operator()(uint64_t v) const { out += std::to_string(v); }
  void operator()(const std::string& v) const {
    if (LooksLikeId(v)) {
      AppendQuoted(out, v);
    } else {
      out += "<text, " + std::to_string(v.size()) + " bytes>";
    }
  }
};

}  // namespace

std::string FormatDbReport(std::string_view what, std::string_view sql,
                           std::span<const DbValue> values, std::chrono::nanoseconds elapsed,
                           int64_t rows) {
  std::string out = std_logger::Prefix(std::chrono::system_clock::now());
  out += "database: ";
  out += what.empty() ? std::string_view("slow statement") : what;
  char buf[64];
  std::snprintf(buf, sizeof buf, " (%.3f ms, %lld %s): ",
                std::chrono::duration<double, std::milli>(elapsed).count(),
                static_cast<long long>(rows), rows == 1 ? "row" : "rows");
  out += buf;
  out += sql;
  out += " [";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    std::visit(ValueAppender{out}, values[i].Get());
  }
  out += "]\n";
  return out;
}

}  // namespace quorvel
