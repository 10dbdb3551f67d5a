/*
 * Checks the conversions between time points and text, Unix seconds and timer durations. Most
 * tests walk a table of inputs with the expected text or count, and stream the input so that a
 * failing row names itself. Expected instants are built by `utc_at` straight from calendar fields,
 * so they do not depend on the parser being tested. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel/time_util.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
// Adds each field as a duration to midnight of the day, with no range check. Any date after 1970
// gives a positive count, while 1969-12-31 23:59:59.999999 comes out as -1 microsecond.
qv::UtcTime utc_at(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return qv::UtcTime{sys_days{year(y) / m / d}} + hours(hh) + minutes(mm) + seconds(ss) + microseconds(us);
}
}  // namespace

TEST(IsoFormat, MicrosecondsOnlyWhenNonZeroAndOffsetOnlyWithZone) {
  struct Case {
    qv::DateTime value;
    const char* expected;
  };
  // The 1969 row is one microsecond before the epoch, so its day and fraction must be rounded
  // down, not towards zero. The last two rows set `local` and the offset directly: the text shows
  // local time unchanged beside its offset, and offset seconds appear only when non-zero.
  const std::vector<Case> cases = {
      {qv::DateTime::naive(utc_at(2024, 3, 5, 10, 30, 15)), "2024-03-05T10:30:15"},
      {qv::DateTime::naive(utc_at(2024, 3, 5, 10, 30, 15, 5)), "2024-03-05T10:30:15.000005"},
      {qv::DateTime::naive(utc_at(2024, 3, 5, 0, 0, 0, 500000)), "2024-03-05T00:00:00.500000"},
      {qv::DateTime::naive(utc_at(1969, 12, 31, 23, 59, 59, 999999)), "1969-12-31T23:59:59.999999"},
      {qv::DateTime::naive(utc_at(1, 1, 1)), "0001-01-01T00:00:00"},
      {qv::DateTime::aware_utc(utc_at(2024, 3, 5, 10)), "2024-03-05T10:00:00+00:00"},
      {qv::DateTime{qv::DateTime::naive(utc_at(2024, 3, 5, 10)).local, -(8h + 0min)}, "2024-03-05T10:00:00-08:00"},
      {qv::DateTime{qv::DateTime::naive(utc_at(2024, 3, 5, 10)).local, 5h + 30min + 15s}, "2024-03-05T10:00:00+05:30:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::isoformat(c.value), c.expected);
  EXPECT_EQ(qv::isoformat(utc_at(2024, 3, 5, 10, 30, 15, 5)), "2024-03-05T10:30:15.000005");
}

TEST(IsoFormat, ParsesWhatTheOtherRuntimeReads) {
  struct Case {
    const char* text;
    const char* reprinted;  // nullptr: must be refused
  };
  // Fraction digits past the sixth are cut, not rounded: .1234567 gives .123456, where rounding
  // would give .123457. A shorter fraction is filled on the right, so .5 is 500000 microseconds.
  const std::vector<Case> cases = {
      {"2024-03-05", "2024-03-05T00:00:00"},
      {"20240305", "2024-03-05T00:00:00"},
      {"2024-03-05T10", "2024-03-05T10:00:00"},
      {"2024-03-05T10:30", "2024-03-05T10:30:00"},
      {"2024-03-05 10:30:15.5", "2024-03-05T10:30:15.500000"},
      {"2024-03-05T10:30:15.1234567", "2024-03-05T10:30:15.123456"},
      {"2024-03-05T103015", "2024-03-05T10:30:15"},
      {"2024-03-05T10:30:15Z", "2024-03-05T10:30:15+00:00"},
      {"2024-03-05T10:30:15+05:30", "2024-03-05T10:30:15+05:30"},
      {"2024-03-05T10:30:15-0800", "2024-03-05T10:30:15-08:00"},
      {"2024-03-05T10:30:15,25+01", "2024-03-05T10:30:15.250000+01:00"},
      {"2024-02-29T00:00:00", "2024-02-29T00:00:00"},
      {"2023-02-29", nullptr},
      {"2024-3-05", nullptr},
      {"2024-03-05T24:00", nullptr},
      {"2024-03-05T10:30:", nullptr},
      {"2024-03-05T10:30:15+25:00", nullptr},
      {"2024-03-05T10:30:15 ", nullptr},
      {"2024-03-05T10:60", nullptr},
      {"", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = qv::parse_isoformat(c.text);
    if (c.reprinted == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // A refusal is turned into text, so an unexpected one fails the comparison instead of
      // dereferencing an empty optional.
      EXPECT_EQ(parsed ? qv::isoformat(*parsed) : "<refused>", c.reprinted) << c.text;
    }
  }
  try {
    qv::fromisoformat("nope");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid isoformat string: 'nope'");
  }
}

TEST(IsoFormat, OffsetIsTakenIntoAccountForUtc) {
  // UTC is local time minus the offset: 10:30 less 5:30 is 05:00, and 23:00 less -2:00 is 01:00
  // the next day. A text without an offset is taken as UTC already.
  EXPECT_EQ(qv::fromisoformat("2024-03-05T10:30:00+05:30").to_utc(), utc_at(2024, 3, 5, 5));
  EXPECT_EQ(qv::fromisoformat("2024-03-05T23:00:00-02:00").to_utc(), utc_at(2024, 3, 6, 1));
  EXPECT_EQ(qv::fromisoformat("2024-03-05T10:00:00").to_utc(), utc_at(2024, 3, 5, 10));
}

TEST(UtcNow, FollowsTheInjectedClockToTheMicrosecond) {
  qv::ManualClock clock(system_clock::time_point{seconds{1700000000}});
  // 1234567 ns is 1234 whole microseconds; the remaining 567 ns are dropped, where rounding would
  // show .001235.
  clock.advance(1234567ns);
  EXPECT_EQ(qv::isoformat(qv::utc_now(clock)), "2023-11-14T22:13:20.001234");
  // The two clock reads happen at different moments, hence a tolerance instead of equality.
  EXPECT_LT(abs(qv::utc_now() - qv::to_utc_time(system_clock::now())), 5s);
}

TEST(Stamps, FormatAndParse) {
  const auto t = utc_at(2024, 3, 5, 7, 8, 9, 42);
  EXPECT_EQ(qv::format_utc(t, "%Y%m%d%H%M%S"), "20240305070809");
  EXPECT_EQ(qv::format_utc(t, "%Y%m%d_%H%M%S"), "20240305_070809");
  EXPECT_EQ(qv::format_utc(t, "%Y-%m-%d %H:%M:%S.%f 100%%"), "2024-03-05 07:08:09.000042 100%");
  // In the leap year 2024, 5 March is day 31 + 29 + 5 = 65, padded to three digits.
  EXPECT_EQ(qv::format_utc(t, "%a %b %j"), "Tue Mar 065");
  EXPECT_EQ(qv::parse_utc("20240305_070809", "%Y%m%d_%H%M%S"), utc_at(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(qv::parse_utc("2024-03-05 07:08:09.5", "%Y-%m-%d %H:%M:%S.%f"), utc_at(2024, 3, 5, 7, 8, 9, 500000));
  // One digit is missing from the six that hours, minutes and seconds take in full, and nothing is
  // left for %f. The next two are refused for month 13 and for a trailing character.
  EXPECT_FALSE(qv::parse_utc("20240305_07080", "%Y%m%d_%H%M%S%f"));
  EXPECT_FALSE(qv::parse_utc("20241305070809", "%Y%m%d%H%M%S"));
  EXPECT_FALSE(qv::parse_utc("20240305070809x", "%Y%m%d%H%M%S"));
}

TEST(UnixSeconds, RoundTrip) {
  EXPECT_EQ(qv::from_unix_seconds(1700000000.25), qv::UtcTime{seconds{1700000000} + 250ms});
  EXPECT_DOUBLE_EQ(qv::to_unix_seconds(qv::UtcTime{seconds{-1}}), -1.0);
  // What no time point holds reads as the epoch.
  for (double d : {1e300, -1e300, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(qv::from_unix_seconds(d), qv::UtcTime{}) << d;
  }
}

// Configured seconds become timer durations: NaN is no time, and anything past a century either
// way is a century, so that now plus the duration stays within the clock.
TEST(ClampedDurations, NaNIsZeroAndACenturyIsTheMost) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // 36525 days of 86,400,000 ms. In nanoseconds that is about 3.16e18, well under the 9.22e18 an
  // int64_t holds, which leaves room for a clock's now.
  const int64_t century_ms = 3'155'760'000'000;
  struct Case {
    double seconds;
    int64_t ms;
  } cases[] = {
      {0, 0}, {1.5, 1500}, {-2, -2000}, {0.0004, 0}, {nan, 0}, {1e300, century_ms}, {inf, century_ms},
      {-inf, -century_ms}, {3.2e9, century_ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::clamped_millis(c.seconds * 1000).count(), c.ms) << c.seconds;
    // Skips the 0.0004 row: its 0 ms is a fraction lost at millisecond precision, while
    // nanoseconds still hold 400,000, as checked after the loop.
    if (c.ms != 0 || c.seconds == 0 || std::isnan(c.seconds)) {
      EXPECT_EQ(qv::clamped_nanos(c.seconds).count(), c.ms * 1'000'000) << c.seconds;
    }
  }
  EXPECT_EQ(qv::clamped_nanos(0.0004).count(), 400'000);
  // The longest duration still fits beside a clock's now.
  EXPECT_GT((steady_clock::now() + qv::clamped_nanos(inf)).time_since_epoch().count(), 0);
}
