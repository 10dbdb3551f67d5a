#include "kernel/number_text.hpp"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "kernel/utf8.hpp"

namespace qv {

std::optional<std::int64_t> parse_whole_number(std::string_view t) {
  t = strip_ascii_space(t);
  if (t.size() > 1 && t.front() == '+' && t[1] >= '0' && t[1] <= '9') t.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<double> parse_decimal_number(std::string_view t) {
  t = strip_ascii_space(t);
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Four digits of v < 10^4, leading zeros included.
inline void put4(std::uint32_t v, char* out) {
  std::memcpy(out, kDigitPairs + 2 * (v / 100), 2);
  std::memcpy(out + 2, kDigitPairs + 2 * (v % 100), 2);
}

// Eight digits of v < 10^8, leading zeros included.
inline void put8(std::uint32_t v, char* out) {
  put4(v / 10000, out);
  put4(v % 10000, out + 4);
}

// v < 10^8 without leading zeros; eight bytes written, zeros past the end.
inline char* put_upto8(std::uint32_t v, char* out) {
  const int n = v < 10000 ? (v < 100 ? (v < 10 ? 1 : 2) : (v < 1000 ? 3 : 4))
                          : (v < 1000000 ? (v < 100000 ? 5 : 6) : (v < 10000000 ? 7 : 8));
  char digits[8];
  put8(v, digits);
  if constexpr (std::endian::native == std::endian::little) {
    // The digits moved down to the first byte in one word: a copy of n bytes costs a call.
    std::uint64_t word;
    std::memcpy(&word, digits, 8);
    word >>= 8 * (8 - n);
    std::memcpy(out, &word, 8);
  } else {
    std::memcpy(out, digits + 8 - n, static_cast<std::size_t>(n));
  }
  return out + n;
}

// The shortest fixed text of a value with 1 to 26 fraction bits (2^26 <= v < 2^52: Unix times
// in seconds among them), worked out with 64-bit integers: std::to_chars's general method costs
// several times more. Nothing written (nullptr) for other values.
char* write_fixed_short(double v, char* out) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if ((bits >> 63) != 0 || exponent < 26 || exponent > 51) return nullptr;
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int k = 52 - exponent;  // fraction bits: v = m / 2^k
  const std::uint64_t whole = m >> k;
  const std::uint64_t f = m & ((std::uint64_t{1} << k) - 1);
  // v = whole + f / 2^k. A text whole.c (p digits) reads back as v when it lies within half a
  // unit in the last place, 1 / 2^(k+1), of v; at exactly half, only for an even m (ties go
  // to even). Scaled by 10^p * 2^(k+1): |c * 2^(k+1) - 2 f 10^p| <= 10^p.
  constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  const bool even = (m & 1) == 0;
  struct Fit {
    std::uint64_t c0, d0, d1;
    bool in0, in1;
  };
  auto fit = [&](int p) {
    const std::uint64_t pow10 = kPow10[p];
    const std::uint64_t target = 2 * f * pow10;  // < 2^27 * 10^9 < 2^64
    Fit r;
    r.c0 = (f * pow10) >> k;
    r.d0 = target - (r.c0 << (k + 1));
    r.d1 = ((r.c0 + 1) << (k + 1)) - target;
    r.in0 = r.d0 < pow10 || (r.d0 == pow10 && even);
    r.in1 = r.d1 < pow10 || (r.d1 == pow10 && even);
    return r;
  };
  // A text with p digits is one with p + 1 digits too, so the fewest digits that fit are found
  // by walking from 6 (where clock readings mostly end) down or up.
  int p = 6;
  Fit r = fit(p);
  if (r.in0 || r.in1) {
    while (p > 0) {
      const Fit fewer = fit(p - 1);
      if (!fewer.in0 && !fewer.in1) break;
      --p;
      r = fewer;
    }
  } else {
    do {
      if (++p > 9) return nullptr;
      r = fit(p);
    } while (!r.in0 && !r.in1);
  }
  // The nearer one; a tie goes to the even last digit.
  std::uint64_t c = !r.in1                  ? r.c0
                    : !r.in0                ? r.c0 + 1
                    : r.d0 < r.d1           ? r.c0
                    : r.d1 < r.d0           ? r.c0 + 1
                    : (r.c0 % 2 == 0 ? r.c0 : r.c0 + 1);
  std::uint64_t w = whole;
  if (c == kPow10[p]) {  // rounds up to the next whole number
    ++w;
    c = 0;
  }
  // The text is short and out has room for kFixedTextRoom characters: digits are written in
  // whole groups of eight, past the end where a group is not all needed.
  char* end;
  constexpr std::uint64_t k8 = 100000000;
  if (w >= k8 && w < 100 * k8) {  // 9 or 10 digits: Unix times from 1973 to 2286
    const auto high = static_cast<std::uint32_t>(w / k8);
    if (high >= 10) {
      std::memcpy(out, kDigitPairs + 2 * high, 2);
      end = out + 2;
    } else {
      *out = static_cast<char>('0' + high);
      end = out + 1;
    }
    put8(static_cast<std::uint32_t>(w % k8), end);
    end += 8;
  } else {
    end = write_decimal(w, out);
  }
  *end++ = '.';
  if (p == 0) {
    *end++ = '0';
    return end;
  }
  // c < 10^p: its p digits, leading zeros included, are the first p of c 10^(8-p) in eight.
  if (p <= 8) {
    put8(static_cast<std::uint32_t>(c * kPow10[8 - p]), end);
  } else {
    *end = static_cast<char>('0' + c / k8);
    put8(static_cast<std::uint32_t>(c % k8), end + 1);
  }
  return end + p;
}

}  // namespace

char* write_decimal(std::uint64_t value, char* out) {
  constexpr std::uint64_t k8 = 100000000;
  if (value < k8) return put_upto8(static_cast<std::uint32_t>(value), out);
  if (value < k8 * k8) {
    out = put_upto8(static_cast<std::uint32_t>(value / k8), out);
  } else {
    out = put_upto8(static_cast<std::uint32_t>(value / (k8 * k8)), out);
    put8(static_cast<std::uint32_t>(value / k8 % k8), out);
    out += 8;
  }
  put8(static_cast<std::uint32_t>(value % k8), out);
  return out + 8;
}

char* write_decimal(std::int64_t value, char* out) {
  auto magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  return write_decimal(magnitude, out);
}

char* write_fixed_with_point(double value, char* out) {
  if (char* end = write_fixed_short(value, out)) return end;
  auto [end, ec] = std::to_chars(out, out + 64, value, std::chars_format::fixed);
  if (ec != std::errc())  // past 64 characters: as std::to_string writes it
    end = out + std::snprintf(out, kFixedTextRoom - 2, "%f", value);
  if (std::memchr(out, '.', static_cast<std::size_t>(end - out)) == nullptr) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

}  // namespace qv
