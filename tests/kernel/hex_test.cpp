#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel/hex.hpp"

namespace qv {
namespace {

// The digits as the byte's value says them, one at a time.
std::string plain_hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "0123456789abcdef"[p[i] >> 4];
    out += "0123456789abcdef"[p[i] & 0xF];
  }
  return out;
}

TEST(Hex, EveryByteValueAtEveryLengthAndOffset) {
  // All 256 values at every position of the eight-byte steps, then random bytes for lengths
  // around those steps at unaligned starts; the digits past 2n stay untouched.
  std::vector<unsigned char> bytes(256 + 48);
  for (std::size_t i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  std::mt19937 rng(7);
  for (std::size_t i = 256; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(rng());
  for (std::size_t from = 0; from < 8; ++from) {
    const std::size_t n = 256 - from;
    std::string out(2 * n + 2, '#');
    put_hex(out.data(), bytes.data() + from, n);
    EXPECT_EQ(out, plain_hex(bytes.data() + from, n) + "##") << from;
  }
  for (std::size_t from = 256; from < 260; ++from)
    for (std::size_t n = 0; n <= 40; ++n) {
      std::string out(2 * n + 2, '#');
      put_hex(out.data(), bytes.data() + from, n);
      EXPECT_EQ(out, plain_hex(bytes.data() + from, n) + "##") << from << " " << n;
      EXPECT_EQ(to_hex(bytes.data() + from, n), plain_hex(bytes.data() + from, n)) << from << " " << n;
    }
}

}  // namespace
}  // namespace qv
