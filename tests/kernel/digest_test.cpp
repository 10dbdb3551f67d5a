/*
 * Pins sha256 and siphash24 to known digests, then compares them with a second computation:
 * OpenSSL's EVP digest for the first, a plain byte-wise SipHash for the other. Both comparisons
 * grow one text by a random byte per step, so neighbouring lengths are covered without gaps. The
 * generators have fixed seeds, so a failure repeats with the same bytes. The last test hashes from
 * several threads at once.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <thread>

#include "kernel/digest.hpp"

namespace qv {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string msg;
  EXPECT_EQ(siphash24(key, msg), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes make one full word and a seven-byte tail, the longest tail there can be.
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24(key, msg), 0xa129ca6149be45e5ULL);
  msg.push_back(15);  // a whole number of 8-byte words
  EXPECT_EQ(siphash24(key, msg), 0x3f2acc7f57c29bdbULL);
}

// Every length from empty to several blocks, around the padding edges (55, 56, 64 bytes), as the
// EVP one-shot digest gives it.
TEST(Digest, Sha256AgreesWithTheEvpDigestAcrossBlockEdges) {
  std::mt19937 gen(5);
  std::string text;
  for (std::size_t n = 0; n <= 300; ++n) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), want, &len, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(len, 32u);
    const auto got = sha256(text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), 32), std::string(reinterpret_cast<char*>(want), 32))
        << n;
    // Appending after the checks keeps the text at exactly n bytes during step n, so the first
    // step hashes the empty text.
    text.push_back(static_cast<char>(gen()));
  }
}

// SipHash-2-4 written out byte by byte, for texts of every length up to a few words.
std::uint64_t siphash_by_bytes(const std::array<std::uint8_t, 16>& key, const std::string& data) {
  // Reads n bytes as a little-endian number: 01 02 gives 0x0201. With n below 8 the upper bytes
  // stay zero, and n = 0 gives 0.
  auto word = [](const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  };
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  const std::uint64_t k0 = word(key.data(), 8), k1 = word(key.data() + 8, 8);
  std::uint64_t v[4] = {0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
                        0x7465646279746573ULL ^ k1};
  auto round = [&] {
    v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
    v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  // Stops with i at the start of the tail: for 15 bytes i ends at 8 and 7 bytes are left.
  for (; i + 8 <= data.size(); i += 8) {
    const std::uint64_t m = word(p + i, 8);
    v[3] ^= m;
    round();
    round();
    v[0] ^= m;
  }
  // The tail has at most 7 bytes, which leaves the top byte free for the length modulo 256. A
  // 16-byte text has no tail but still gets this block, holding just 0x10 in its top byte.
  const std::uint64_t last = word(p + i, data.size() - i) | (static_cast<std::uint64_t>(data.size() & 0xFF) << 56);
  v[3] ^= last;
  round();
  round();
  v[0] ^= last;
  v[2] ^= 0xFF;
  for (int r = 0; r < 4; ++r) round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(Digest, SiphashOfEveryLengthUpToFiveWords) {
  std::mt19937 gen(11);
  for (int k = 0; k < 3; ++k) {
    std::array<std::uint8_t, 16> key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(gen());
    std::string text;
    for (std::size_t n = 0; n <= 40; ++n) {
      EXPECT_EQ(siphash24(key, text), siphash_by_bytes(key, text)) << k << " " << n;
      text.push_back(static_cast<char>(gen()));
    }
  }
}

TEST(Digest, Sha256IsPerThreadSafe) {
  std::vector<std::thread> ts;
  // The workers only count mismatches; the one expectation runs after the joins, on the main
  // thread.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (sha256_hex("abc") != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") ++bad;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qv
