/*
 * Converts between system_clock points and the text form the database keeps. Formatting splits the
 * time since the epoch into whole seconds and nanoseconds, and writes the seconds as local time
 * followed by their offset. Parsing moves one cursor, `pos`, from left to right through ReadDigits
 * and Expect, which advance it only on success, then subtracts the offset to get UTC.
 */
#include "server/store/db_time.hpp"

#include <cstdio>
#include <ctime>

namespace quorvel {

namespace {

using Clock = std::chrono::system_clock;

// Reads exactly `count` decimal digits at `pos`, advancing it.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int64_t& value) {
  // `pos` never passes the end of the text, so this subtraction cannot wrap.
  if (text.size() - pos < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatDbTime(Clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down rather than towards zero keeps `nanos` from 0 to 999999999 before 1970 too:
  // -0.25 s becomes -1 s and 750000000 ns.
  const auto whole = floor<seconds>(since_epoch);
  const int64_t nanos = (since_epoch - whole).count();

  const std::time_t secs = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  // When local time cannot be worked out the fields are UTC, and the offset written below is then
  // "+00:00".
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // 120000000 prints as ".120000000" and is cut to ".12". A nonzero value has a nonzero digit,
  // which stops the loop before the point.
  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string_view fraction(buf, static_cast<size_t>(n));
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += fraction;
  }
  const long offset = tm.tm_gmtoff;
  // The sign is written apart from the size: -12600 seconds give 210 minutes, written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                    minutes % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

Result<Clock::time_point> ParseDbTime(std::string_view text) {
  using namespace std::chrono;
  const Error invalid("invalid time text \"" + std::string(text) + "\"");

  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return invalid;
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return invalid;
  ++pos;
  if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return invalid;
  }

  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused rather than rounded, which also keeps `nanos` below one second.
      if (++digits > 9) return invalid;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (digits == 0) return invalid;
    // ".12" arrives as 12 with two digits; seven more factors of ten make it 120000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int64_t offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos++] == '-' ? -1 : 1;
    int64_t off_hours = 0, off_minutes = 0;
    if (!ReadDigits(text, pos, 2, off_hours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, off_minutes) || off_minutes > 59) {
      return invalid;
    }
    offset_minutes = sign * (off_hours * 60 + off_minutes);
  }
  // Anything left after the offset makes the whole text invalid.
  if (pos != text.size()) return invalid;

  const year_month_day date{std::chrono::year(static_cast<int>(year)),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ReadDigits checks digits, not ranges: February 30, month 13 and a leap second of 60 are
  // refused here.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid;

  // Local time is ahead of UTC by the offset, so it is subtracted: 08:00 at "-03:30" is 11:30 UTC.
  const auto utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
                   nanoseconds(nanos) - minutes(offset_minutes);
  return Clock::time_point(duration_cast<Clock::duration>(utc.time_since_epoch()));
}

}  // namespace quorvel
