/*
 * Checks the conversion between system_clock time points and the date text kept in the database,
 * in both directions. Times are written in the local zone with its offset and must read back to
 * the same instant. Reading also accepts a few other forms and refuses the rest with an error that
 * quotes the input. ScopedTz sets the zone, so the results do not depend on the machine's own
 * setting.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/db_fixture.hpp"
#include "server/store/db_time.hpp"

namespace quorvel {
namespace {

using namespace std::chrono;
using testing::ScopedTz;

// Builds the instant from UTC calendar parts without consulting the local zone. The cast is needed
// because system_clock may tick more coarsely than the nanoseconds added here.
system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(
      (sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
       nanoseconds(ns))
          .time_since_epoch()));
}

TEST(DbTimeTest, FormatsLocalTimeWithOffsetAndReadsItBack) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string text;
  };
  // POSIX zone strings count offsets westward, so "CET-1" means +01:00 and "NST3:30" means -03:30,
  // or -02:30 in summer. Fractions lose their trailing zeros: 100000000 ns becomes ".1", and zero
  // leaves no fraction at all. The 1969 case lies half a second before the epoch, where rounding
  // towards zero would give the wrong second.
  const std::vector<Case> cases = {
      {"UTC0", Utc(2024, 6, 10, 6, 13, 20, 123456789), "2024-06-10 06:13:20.123456789+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 6, 10, 6, 13, 20, 123456789),
       "2024-06-10 08:13:20.123456789+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 1, 10, 6, 13, 20), "2024-01-10 07:13:20+01:00"},
      {"IST-5:30", Utc(2024, 12, 31, 20, 0, 0, 100000000), "2025-01-01 01:30:00.1+05:30"},
      {"NST3:30NDT,M3.2.0,M11.1.0", Utc(2024, 6, 10, 6, 13, 20, 1), "2024-06-10 03:43:20.000000001-02:30"},
      {"UTC0", Utc(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31 23:59:59.5+00:00"},
  };
  for (const Case& c : cases) {
    const ScopedTz tz(c.tz);
    EXPECT_EQ(FormatDbTime(c.t), c.text) << c.tz;
    auto back = ParseDbTime(c.text);
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(DbTimeTest, ReadsOtherCommonForms) {
  // A zone other than UTC exposes a reader that takes text without an offset as local time:
  // 08:13:20 would then become 06:13:20 UTC.
  const ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::string text;
    system_clock::time_point t;
  };
  const std::vector<Case> cases = {
      // SQLite's own datetime() text is UTC without an offset.
      {"2024-06-10 08:13:20", Utc(2024, 6, 10, 8, 13, 20)},
      {"2024-06-10T08:13:20Z", Utc(2024, 6, 10, 8, 13, 20)},
      {"2024-06-10 08:13:20.5-07:00", Utc(2024, 6, 10, 15, 13, 20, 500000000)},
  };
  for (const Case& c : cases) {
    auto t = ParseDbTime(c.text);
    ASSERT_TRUE(t.Ok()) << c.text << ": " << t.Err().Text();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(DbTimeTest, RefusesMalformedText) {
  // The cases cover ranges (month 13, 30 February, hour 24), fractions of no digits or ten, an
  // offset without its colon, and a trailing space.
  for (const std::string text :
       {"", "2024-06-10", "2024-13-01 00:00:00", "2024-02-30 00:00:00", "2024-06-10 24:00:00",
        "2024-06-10 08:13:20.", "2024-06-10 08:13:20.1234567890", "2024-06-10 08:13:20+0200",
        "2024-06-10 08:13:20+02:00 ", "24-06-10 08:13:20", "2024/06/10 08:13:20"}) {
    auto t = ParseDbTime(text);
    ASSERT_FALSE(t.Ok()) << text;
    EXPECT_EQ(t.Err().Text(), "invalid time text \"" + text + "\"");
  }
}

}  // namespace
}  // namespace quorvel
