/*
 * Turns UTC instants and date-times into text and back, and clamps configured counts of time into
 * durations. Instants and wall-clock values share one count of microseconds, so as_local only
 * changes its type. To print, split breaks that count into Fields; to parse, a Reader moves over
 * the text and fills Fields, which join then checks and puts back together. The parsers therefore
 * accept digits such as month 13 at first, and the value is refused only at join.
 */
#include "kernel/time_util.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "kernel/json.hpp"

namespace qv {

namespace chr = std::chrono;

namespace {

struct Fields {
  int year = 1970;
  unsigned month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int64_t micro = 0;
};

// Flooring to the day keeps the rest non-negative before 1970 as well: one microsecond before the
// epoch gives 1969-12-31 and 23:59:59.999999, where truncation would give negative fields.
template <class Duration>
Fields split(chr::time_point<chr::local_t, Duration> t) {
  const auto dp = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{chr::local_days{dp}};
  auto rest = chr::duration_cast<chr::microseconds>(t - dp);
  Fields f;
  f.year = int(ymd.year());
  f.month = unsigned(ymd.month());
  f.day = unsigned(ymd.day());
  f.hour = int(rest / chr::hours(1));
  rest %= chr::hours(1);
  f.minute = int(rest / chr::minutes(1));
  rest %= chr::minutes(1);
  f.second = int(rest / chr::seconds(1));
  rest %= chr::seconds(1);
  f.micro = rest.count();
  return f;
}

// The only range check on parsed dates and times: 2023-02-29, hour 24 and second 60 all give an
// empty result. The microseconds are not checked, because the parsers keep at most six digits.
std::optional<chr::local_time<chr::microseconds>> join(const Fields& f) {
  const chr::year_month_day ymd{chr::year(f.year), chr::month(f.month), chr::day(f.day)};
  if (!ymd.ok() || f.year < 1 || f.year > 9999) return std::nullopt;
  if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59) return std::nullopt;
  return chr::local_days{ymd} + chr::hours(f.hour) + chr::minutes(f.minute) + chr::seconds(f.second) +
         chr::microseconds(f.micro);
}

chr::local_time<chr::microseconds> as_local(UtcTime t) {
  return chr::local_time<chr::microseconds>{t.time_since_epoch()};
}

std::string date_time_text(const Fields& f) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                        f.second);
  // n is the length written so far (19 for a four-digit year), so the fraction overwrites the
  // terminating zero.
  if (f.micro != 0) std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(f.micro));
  return buf;
}

// Cursor over the text being parsed.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool end() const { return i >= s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  bool digit() const { return !end() && s[i] >= '0' && s[i] <= '9'; }
  bool take(char c) {
    // At the end peek gives '\0', so without the end test a '\0' asked for would match there and
    // move i past the text.
    if (peek() != c || end()) return false;
    ++i;
    return true;
  }
  // Exactly n digits.
  bool number(int n, int& out) {
    // On failure out holds a partial number and i has already moved; callers give up on the whole
    // text instead of trying again.
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!digit()) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  // One or more fraction digits, kept to the microsecond.
  bool fraction(int64_t& micro) {
    if (!digit()) return false;
    micro = 0;
    int used = 0;
    while (digit()) {
      // Digits after the sixth are consumed but dropped, so ".1234567" gives 123456, cut and not
      // rounded.
      if (used < 6) {
        micro = micro * 10 + (s[i] - '0');
        ++used;
      }
      ++i;
    }
    // Missing places are filled with zeros: ".5" becomes 500000.
    for (; used < 6; ++used) micro *= 10;
    return true;
  }
};

// HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]].
bool read_time(Reader& r, int& h, int& m, int& sec, int64_t& micro, bool fraction_allowed) {
  // The character after the hour picks the form with or without colons, and the two do not mix:
  // "12:3045" stops after 30 and returns true, leaving "45" for the caller to refuse. Parts absent
  // from the text keep the values the caller set.
  if (!r.number(2, h)) return false;
  if (r.peek() == ':') {
    r.take(':');
    if (!r.number(2, m)) return false;
    if (r.take(':')) {
      if (!r.number(2, sec)) return false;
      if (fraction_allowed && (r.take('.') || r.take(','))) return r.fraction(micro);
    }
    return true;
  }
  if (r.digit()) {
    if (!r.number(2, m)) return false;
    if (r.digit()) {
      if (!r.number(2, sec)) return false;
      if (fraction_allowed && (r.take('.') || r.take(','))) return r.fraction(micro);
    }
  }
  return true;
}

}  // namespace

DateTime DateTime::naive(UtcTime t) { return DateTime{as_local(t), std::nullopt}; }

DateTime DateTime::aware_utc(UtcTime t) { return DateTime{as_local(t), chr::seconds(0)}; }

UtcTime DateTime::to_utc() const {
  UtcTime t{local.time_since_epoch()};
  // The wall clock runs ahead of UTC by the offset, so it is subtracted: 12:00+03:00 is 09:00 UTC.
  if (offset) t -= *offset;
  return t;
}

UtcTime utc_now() { return utc_now(*Clock::system()); }

UtcTime utc_now(const Clock& clock) { return to_utc_time(clock.now()); }

UtcTime to_utc_time(chr::system_clock::time_point t) { return chr::floor<chr::microseconds>(t); }

std::string isoformat(UtcTime t) { return date_time_text(split(as_local(t))); }

std::string local_isoformat(UtcTime t) {
  // The zone's offset at that instant moves the UTC fields to the local wall clock.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  // The offset is added to t, not to the floored seconds, so the microseconds survive. The sum is
  // a wall-clock reading fit only for printing.
  return isoformat(t + std::chrono::seconds(local.tm_gmtoff));
}

std::string isoformat(const DateTime& t) {
  std::string out = date_time_text(split(t.local));
  if (t.offset) {
    auto off = *t.offset;
    out.push_back(off < chr::seconds(0) ? '-' : '+');
    // With the sign already written, only the magnitude is split: -5400 seconds gives "-01:30".
    if (off < chr::seconds(0)) off = -off;
    // Offsets are below a day, so every part has two digits.
    const int total = int(off.count() % 86400);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", total / 3600, total / 60 % 60);
    out += buf;
    if (total % 60 != 0) {
      std::snprintf(buf, sizeof buf, ":%02d", total % 60);
      out += buf;
    }
  }
  return out;
}

std::optional<DateTime> parse_isoformat(std::string_view text) {
  Reader r{text};
  Fields f;
  int y, mo, d;
  if (!r.number(4, y)) return std::nullopt;
  // The first hyphen fixes the date form, so "2024-0501" is refused.
  if (r.take('-')) {
    if (!r.number(2, mo) || !r.take('-') || !r.number(2, d)) return std::nullopt;
  } else if (!r.number(2, mo) || !r.number(2, d)) {
    return std::nullopt;
  }
  f.year = y;
  f.month = unsigned(mo);
  f.day = unsigned(d);
  std::optional<chr::seconds> offset;
  // A date alone means midnight without a zone.
  if (!r.end()) {
    const char sep = r.peek();
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    ++r.i;
    if (!read_time(r, f.hour, f.minute, f.second, f.micro, true)) return std::nullopt;
    if (r.take('Z') || r.take('z')) {
      offset = chr::seconds(0);
    } else if (r.peek() == '+' || r.peek() == '-') {
      const bool negative = r.peek() == '-';
      ++r.i;
      int oh = 0, om = 0, os = 0;
      int64_t omicro = 0;
      if (!read_time(r, oh, om, os, omicro, true)) return std::nullopt;
      // Checked here because join sees only the date and time, not the offset.
      if (oh > 23 || om > 59 || os > 59) return std::nullopt;
      // Sub-second offsets are not kept: no zone in use has them.
      if (omicro != 0) return std::nullopt;
      chr::seconds o = chr::hours(oh) + chr::minutes(om) + chr::seconds(os);
      offset = negative ? -o : o;
    }
    if (!r.end()) return std::nullopt;
  }
  const auto local = join(f);
  if (!local) return std::nullopt;
  return DateTime{*local, offset};
}

DateTime fromisoformat(std::string_view text) {
  if (auto v = parse_isoformat(text)) return *v;
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

std::string format_utc(UtcTime t, std::string_view fmt) {
  const Fields f = split(as_local(t));
  const auto dp = chr::floor<chr::days>(t);
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = int(f.month) - 1;
  tm.tm_mday = int(f.day);
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_wday = int(chr::weekday(dp).c_encoding());
  // Days count from zero, so 1 February gives 31.
  tm.tm_yday = int((dp - chr::sys_days(chr::year(f.year) / 1 / 1)).count());
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A lone "%" at the end of the format is copied as it stands.
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    const char c = fmt[++i];
    if (c == '%') {
      out.push_back('%');
    } else if (c == 'f') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(f.micro));
      out += buf;
    } else {
      const char directive[3] = {'%', c, '\0'};
      char buf[128];
      const size_t n = std::strftime(buf, sizeof buf, directive, &tm);
      out.append(buf, n);
    }
  }
  return out;
}

std::optional<UtcTime> parse_utc(std::string_view text, std::string_view fmt) {
  Reader r{text};
  Fields f;
  // Up to `width` digits, at least one.
  auto digits = [&r](int width, int& out) {
    // Takes as many digits as width allows: under "%d%H", "512" reads as day 51, which join
    // refuses.
    out = 0;
    int n = 0;
    while (n < width && r.digit()) {
      out = out * 10 + (r.s[r.i++] - '0');
      ++n;
    }
    return n > 0;
  };
  // Fields the format does not name keep their defaults, so "%H:%M" on "09:30" gives 1970-01-01
  // 09:30.
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      if (!r.take(fmt[i])) return std::nullopt;
      continue;
    }
    const char c = fmt[++i];
    int v = 0;
    switch (c) {
      case 'Y':
        if (!r.number(4, v)) return std::nullopt;
        f.year = v;
        break;
      case 'm':
        if (!digits(2, v)) return std::nullopt;
        f.month = unsigned(v);
        break;
      case 'd':
        if (!digits(2, v)) return std::nullopt;
        f.day = unsigned(v);
        break;
      case 'H':
        if (!digits(2, f.hour)) return std::nullopt;
        break;
      case 'M':
        if (!digits(2, f.minute)) return std::nullopt;
        break;
      case 'S':
        if (!digits(2, f.second)) return std::nullopt;
        break;
      case 'f': {
        const size_t start = r.i;
        int64_t micro = 0;
        int n = 0;
        while (n < 6 && r.digit()) {
          micro = micro * 10 + (r.s[r.i++] - '0');
          ++n;
        }
        if (r.i == start) return std::nullopt;
        for (; n < 6; ++n) micro *= 10;
        f.micro = micro;
        break;
      }
      case '%':
        if (!r.take('%')) return std::nullopt;
        break;
      default:
        // An unknown directive is an error in the format, not the text, so it throws; a mismatch
        // earlier in the text returns empty first.
        throw std::invalid_argument("parse_utc: unsupported directive %" + std::string(1, c));
    }
  }
  if (!r.end()) return std::nullopt;
  const auto local = join(f);
  if (!local) return std::nullopt;
  return UtcTime{local->time_since_epoch()};
}

double to_unix_seconds(UtcTime t) { return chr::duration<double>(t.time_since_epoch()).count(); }

UtcTime from_unix_seconds(double seconds) {
  // Near the present a double in seconds has steps of about 0.24 microseconds, so rounding
  // recovers the microsecond that truncation could miss.
  return UtcTime{chr::microseconds(whole_part(std::nearbyint(seconds * 1e6)).value_or(0))};
}

namespace {
// A count of `unit`s per second, NaN as 0, held within a century either way.
int64_t within_a_century(double count, double per_second) {
  const double century = static_cast<double>(kCentury.count()) * per_second;
  // NaN is tested first because clamp would let it through, and clamping comes before the cast
  // because converting an out-of-range double is undefined. In nanoseconds the bound is
  // 3.15576e18, which int64_t holds.
  return std::isnan(count) ? 0 : static_cast<int64_t>(std::clamp(count, -century, century));
}
}  // namespace

chr::milliseconds clamped_millis(double ms) { return chr::milliseconds(within_a_century(ms, 1e3)); }

chr::nanoseconds clamped_nanos(double seconds) { return chr::nanoseconds(within_a_century(seconds * 1e9, 1e9)); }

}  // namespace qv
