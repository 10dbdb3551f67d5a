#pragma once
// Lowercase hex digits of bytes, shared by ids, digests and escapes.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

namespace qv {

// The hex digit of the low four bits of v.
inline char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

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
  for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &detail::kHexPairs[2 * p[i]], 2);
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
