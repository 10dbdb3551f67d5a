#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.hpp"

namespace qv {

// A date-time without zone information that holds UTC, to the microsecond. Stored records and
// database columns without a zone hold such values.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// A date-time as read from text: the wall-clock fields, plus the UTC offset when the value
// carries a zone. Values made from UtcTime carry none unless asked for.
struct DateTime {
  std::chrono::local_time<std::chrono::microseconds> local{};
  std::optional<std::chrono::seconds> offset;

  static DateTime naive(UtcTime t);
  // The same instant carrying the zone UTC (printed with "+00:00").
  static DateTime aware_utc(UtcTime t);

  bool has_zone() const { return offset.has_value(); }
  // The instant in UTC; a value without zone is taken to be UTC already.
  UtcTime to_utc() const;

  bool operator==(const DateTime&) const = default;
};

// The current time in UTC without zone information, truncated to microseconds.
UtcTime utc_now();
UtcTime utc_now(const Clock& clock);
UtcTime to_utc_time(std::chrono::system_clock::time_point t);

// YYYY-MM-DDTHH:MM:SS, then ".ffffff" only when the microseconds are not zero, then an offset
// (+HH:MM, with :SS when needed) only when the value carries a zone.
std::string isoformat(UtcTime t);
std::string isoformat(const DateTime& t);
// The same instant on the wall clock of the process's zone (TZ), written as isoformat does.
std::string local_isoformat(UtcTime t);

// Reads ISO-8601 text: YYYY-MM-DD or YYYYMMDD, optionally followed by 'T', 't' or a blank and a
// time HH[:MM[:SS[.f...]]] (or the basic form without colons; any number of fraction digits,
// kept to the microsecond), then "Z" or an offset +HH[:MM[:SS[.ffffff]]]. Empty on bad text.
std::optional<DateTime> parse_isoformat(std::string_view text);
// As parse_isoformat, but throws std::invalid_argument("Invalid isoformat string: '...'").
DateTime fromisoformat(std::string_view text);

// strftime-style text of a UTC time ("%Y%m%d_%H%M%S"); "%f" gives the six microsecond digits.
std::string format_utc(UtcTime t, std::string_view fmt);
// Reads text written by format_utc with the directives %Y %m %d %H %M %S %f %%; literal
// characters must match. Empty when the text does not fit the format or names no valid date.
std::optional<UtcTime> parse_utc(std::string_view text, std::string_view fmt);

double to_unix_seconds(UtcTime t);
// A time from Unix seconds; the epoch itself for what no time point can hold (NaN, infinities).
UtcTime from_unix_seconds(double seconds);

// The longest duration a configured lifetime or time-out is held to: far past it, now plus the
// duration would leave what a nanosecond clock and a DATETIME column hold.
inline constexpr std::chrono::seconds kCentury{3'155'760'000};  // 100 years of 365.25 days

// A duration from a count of milliseconds given as a double (configured seconds times 1000): NaN
// gives 0 (no limit, where 0 means that), and the count is held within a century either way, so
// that a clock's now plus the duration cannot overflow.
std::chrono::milliseconds clamped_millis(double ms);
// The same for a count of seconds, to the nanosecond (timer pauses).
std::chrono::nanoseconds clamped_nanos(double seconds);

}  // namespace qv
