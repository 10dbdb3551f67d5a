#include "kernel/digest.hpp"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "kernel/hex.hpp"

namespace qv {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Little-endian 64-bit word at p.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  inline void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

// The sticky id hashes a short text per request: the plain SHA-256 functions skip the EVP
// layer's provider dispatch, which costs about a third as much as the hashing itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1) throw std::runtime_error("SHA-256 failed");
  if (data.size() <= 55) {
    // A text that fits one block with its padding (the sticky id's does): the block is padded
    // here and compressed once, without the buffering of Update and Final.
    alignas(16) unsigned char block[64] = {};
    if (!data.empty()) std::memcpy(block, data.data(), data.size());
    block[data.size()] = 0x80;
    const std::uint64_t bits = __builtin_bswap64(static_cast<std::uint64_t>(data.size()) * 8);  // big-endian
    std::memcpy(block + 56, &bits, 8);
    SHA256_Transform(&ctx, block);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t h = __builtin_bswap32(ctx.h[i]);
      std::memcpy(out.data() + 4 * i, &h, 4);
    }
    return out;
  }
  if (SHA256_Update(&ctx, data.data(), data.size()) != 1 || SHA256_Final(out.data(), &ctx) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}
#pragma GCC diagnostic pop

std::string sha256_hex(std::string_view data) {
  const auto d = sha256(data);
  return to_hex(d.data(), d.size());
}

std::uint64_t siphash24(const std::array<std::uint8_t, 16>& key, std::string_view data) {
  const std::uint64_t k0 = load64(key.data()), k1 = load64(key.data() + 8);
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = load64(p + i);
    s.v3 ^= m;
    s.round();
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  if (const std::size_t rest = n - i; rest != 0 && n >= 8) {
    // The text's last eight bytes in one load, the ones already hashed shifted out.
    last |= load64(p + n - 8) >> (8 * (8 - rest));
  } else {
    for (std::size_t j = 0; j < rest; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  }
  s.v3 ^= last;
  s.round();
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Over the longer of the two, so the time tells nothing of where they differ.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace qv
