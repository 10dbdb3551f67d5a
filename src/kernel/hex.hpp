#pragma once
// Lowercase hex digits of bytes, shared by ids, digests and escapes.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

// The hex digit of the low four bits of v.
inline char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

// The value of a hex digit of either case, or -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace detail {
// The two digits of each byte value, so that a byte takes one lookup.
inline constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (unsigned i = 0; i < 256; ++i) {
    t[2 * i] = "0123456789abcdef"[i >> 4];
    t[2 * i + 1] = "0123456789abcdef"[i & 0xF];
  }
  return t;
}();
}  // namespace detail

// Two digits per byte into out[0, 2n).
inline void put_hex(char* out, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight bytes at a time (ids and digests): their sixteen nibbles in digit order, each turned
  // into '0'-'9' or 'a'-'f' at once.
  const __m128i low4 = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                past_nine = _mm_set1_epi8('a' - '0' - 10);
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low4);
    const __m128i nibbles = _mm_unpacklo_epi8(high, _mm_and_si128(bytes, low4));
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), past_nine);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters));
  }
#endif
  for (; i < n; ++i) std::memcpy(out + 2 * i, &detail::kHexPairs[2 * p[i]], 2);
}

// Two digits per byte, appended to `out`.
inline void append_hex(std::string& out, const void* data, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  put_hex(out.data() + at, data, n);
}

inline std::string to_hex(const void* data, std::size_t n) {
  std::string out;
  append_hex(out, data, n);
  return out;
}

}  // namespace qv
