#pragma once
// Lowercase hex digits of bytes, shared by ids, digests and escapes.
#include <cstddef>
#include <string>

namespace qv {

// The hex digit of the low four bits of v.
inline char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0xF]; }

// Two digits per byte, appended to `out`.
inline void append_hex(std::string& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(hex_digit(p[i] >> 4));
    out.push_back(hex_digit(p[i]));
  }
}

inline std::string to_hex(const void* data, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  append_hex(out, data, n);
  return out;
}

}  // namespace qv
