/*
 * Checks number parsing and number formatting against fixed tables and the standard library. The
 * parsing tests compare optional results, where an empty one means the text was refused. The
 * formatting tests send each value through both the writer under test and std::to_chars, and
 * require identical text. Generators use fixed seeds, so a failing value comes up again on the
 * next run with the same build.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "kernel/number_text.hpp"

namespace qv {
namespace {

TEST(NumberText, WholeNumbersAsIntReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Surrounding whitespace is accepted, but the rest must be one complete number. "+-1" catches a
  // parser that strips the plus and then lets the minus through. The last case is INT64_MAX + 1,
  // which must be refused rather than wrapped or clamped.
  for (const Case& c : {Case{"10", 10}, Case{" 10\n", 10}, Case{"+7", 7}, Case{"-3", -3}, Case{"0", 0},
                        Case{"9223372036854775807", INT64_MAX}, Case{"", std::nullopt}, Case{"  ", std::nullopt},
                        Case{"1.5", std::nullopt}, Case{"12abc", std::nullopt}, Case{"+-1", std::nullopt},
                        Case{"+", std::nullopt}, Case{"1 2", std::nullopt}, Case{"9223372036854775808", std::nullopt}})
    EXPECT_EQ(parse_whole_number(c.text), c.want) << '"' << c.text << '"';
}

TEST(NumberText, DecimalNumbersAsFloatReadsThem) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // A digit is needed on only one side of the point. "0x10" must fail as a whole: reading the
  // leading 0 and stopping at the x would wrongly give 0.
  for (const Case& c : {Case{"1.5", 1.5}, Case{" 2 ", 2.0}, Case{"+.5", 0.5}, Case{"-3e2", -300.0}, Case{"7.", 7.0},
                        Case{"1700000000.25", 1700000000.25}, Case{"", std::nullopt}, Case{"abc", std::nullopt},
                        Case{"1.5x", std::nullopt}, Case{"+-1", std::nullopt}, Case{"++1", std::nullopt},
                        Case{"1 2", std::nullopt}, Case{"0x10", std::nullopt}})
    EXPECT_EQ(parse_decimal_number(c.text), c.want) << '"' << c.text << '"';
  EXPECT_TRUE(std::isinf(*parse_decimal_number("inf")));
  // NaN never equals itself, so it can't sit in the table above, where results are compared with
  // ==.
  EXPECT_TRUE(std::isnan(*parse_decimal_number("nan")));
}

// What std::to_chars's shortest fixed text (printf's "%f" past 64 characters) with ".0" for a
// whole number gives.
std::string fixed_by_to_chars(double v) {
  char buf[kFixedTextRoom];
  // The limit of 64 makes to_chars fail on longer text, such as the 301 digits of 1e300, and that
  // failure selects the snprintf branch.
  auto [end, ec] = std::to_chars(buf, buf + 64, v, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, end) : [&] {
    // snprintf returns the full length even if it had to cut the text, so buf must hold the
    // longest value tested: -1e300 takes 309 characters.
    const int n = std::snprintf(buf, sizeof buf - 2, "%f", v);
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  // Infinity and NaN have no point either, so the expected text for them also ends in ".0", as in
  // "inf.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string fixed_text(double v) {
  char buf[kFixedTextRoom];
  return std::string(buf, write_fixed_with_point(v, buf));
}

// Random values across the magnitudes around and inside the short path's (2^26 to 2^52), clock
// readings a microsecond and a nanosecond apart, short binary fractions, and edge values.
TEST(NumberText, FixedTextIsTheShortestThatReadsBack) {
  std::mt19937_64 gen(17);
  for (int i = 0; i < 400000; ++i) {
    const std::uint64_t exponent = 1023 + 18 + gen() % 38;  // 2^18 .. 2^55
    // Builds the double from its bits: the biased exponent goes above 52 random fraction bits and
    // the sign bit stays 0, so each value is positive, finite and normal.
    const double v = std::bit_cast<double>((exponent << 52) | (gen() & ((std::uint64_t{1} << 52) - 1)));
    // Prints the bit pattern on failure, because the default decimal output would round away the
    // digits that matter.
    ASSERT_EQ(fixed_text(v), fixed_by_to_chars(v)) << std::bit_cast<std::uint64_t>(v);
  }
  for (std::int64_t step : {1000, 1}) {
    // Near 1.77e9 seconds, neighbouring doubles are 2^-22 s apart, about 238 ns. Microsecond steps
    // therefore skip over doubles, while nanosecond steps visit each neighbour in turn, many times
    // over.
    std::chrono::nanoseconds t{std::int64_t{1765800000} * 1000000000 + static_cast<std::int64_t>(gen() % 1000000000)};
    for (int i = 0; i < 100000; ++i, t += std::chrono::nanoseconds(step)) {
      const double v = std::chrono::duration<double>(t).count();
      ASSERT_EQ(fixed_text(v), fixed_by_to_chars(v)) << t.count();
    }
  }
  for (int r = 0; r <= 12; ++r)
    for (int j = 0; j < (1 << r) && j < 300; ++j) {
      // Adds j/2^r, so r = 3 and j = 5 give 1700000000.625, a fraction that ends exactly in
      // binary.
      const double v = 1700000000.0 + std::ldexp(static_cast<double>(j), -r);
      ASSERT_EQ(fixed_text(v), fixed_by_to_chars(v)) << r << " " << j;
    }
  // 2^52 - 0.5 is the last double with a fractional part, and 9999999999.999998 is the last one
  // below 10^10, where rounding up would add a digit.
  for (double v : {0.0, -0.0, 1.0, 0.1, -1700000000.5, std::ldexp(1.0, 26), std::ldexp(1.0, 52) - 0.5, std::ldexp(1.0, 52),
                   9999999999.999998, 1e300, -1e300, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(fixed_text(v), fixed_by_to_chars(v)) << v;
  EXPECT_EQ(fixed_text(1700000000.0), "1700000000.0");
  EXPECT_EQ(fixed_text(1700000000.25), "1700000000.25");
}

// Both types need at most 20 characters, for the largest unsigned value and for the lowest signed
// one with its minus, so 24 is enough. Neither result is null-terminated; the returned end
// pointers bound the strings.
template <class T>
void expect_decimal_as_to_chars(T v) {
  char want[24], got[24];
  char* const want_end = std::to_chars(want, want + sizeof want, v).ptr;
  char* const got_end = write_decimal(v, got);
  ASSERT_EQ(std::string(got, got_end), std::string(want, want_end)) << v;
}

// Every digit count (each side of each power of ten), both signs, the ends of the ranges, and
// random values of every magnitude.
TEST(NumberText, DecimalTextIsToCharsText) {
  std::uint64_t p = 1;  // 10^0 .. 10^19
  // 10^19 + 1 still fits in 64 unsigned bits. The multiplication after the last round wraps, which
  // is defined for unsigned types, and that result is never used.
  for (int k = 0; k <= 19; ++k, p *= 10)
    for (std::uint64_t v : {p - 1, p, p + 1}) {
      expect_decimal_as_to_chars(v);
      // Larger values don't fit the signed type. Negating the rest can't overflow, but it can't
      // reach INT64_MIN either, so that value is listed separately below.
      if (v <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        expect_decimal_as_to_chars(static_cast<std::int64_t>(v));
        expect_decimal_as_to_chars(-static_cast<std::int64_t>(v));
      }
    }
  for (std::uint64_t v : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) expect_decimal_as_to_chars(v);
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()})
    expect_decimal_as_to_chars(v);
  std::mt19937_64 gen(23);
  for (int i = 0; i < 20000; ++i) {
    // Shifting by 0 to 63 bits spreads the values over all lengths; unshifted draws would nearly
    // all have 19 or 20 digits.
    const std::uint64_t v = gen() >> (gen() % 64);
    expect_decimal_as_to_chars(v);
    // When the top bit is set, the cast yields a negative number, so this covers random values of
    // both signs.
    expect_decimal_as_to_chars(static_cast<std::int64_t>(v));
  }
}

}  // namespace
}  // namespace qv
