/*
 * Checks the time and randomness sources: a manual clock that moves by exact steps, the shared
 * system clock, and the ranges, text shapes and repeatability of random output.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kernel/clock.hpp"

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvancedAndBothClocksTogether) {
  qv::ManualClock c(std::chrono::system_clock::time_point{std::chrono::seconds{1000}});
  const auto wall0 = c.now();
  const auto mono0 = c.steady_now();
  // Reading the clock must not move it.
  EXPECT_EQ(c.now(), wall0);
  EXPECT_DOUBLE_EQ(c.unix_seconds(), 1000.0);
  c.advance(1500ms);
  EXPECT_EQ(c.now() - wall0, 1500ms);
  EXPECT_EQ(c.steady_now() - mono0, 1500ms);
  EXPECT_DOUBLE_EQ(c.unix_seconds(), 1001.5);
}

TEST(SystemClock, IsSharedAndCloseToTheRealClock) {
  auto c = qv::Clock::system();
  EXPECT_EQ(c, qv::Clock::system());
  const auto diff = c->now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(diff), 5s);
}

TEST(RandomSource, TextShapes) {
  auto r = qv::RandomSource::secure();
  EXPECT_EQ(r->bytes(0), "");
  EXPECT_EQ(r->bytes(33).size(), 33u);
  // Each byte gives two hex digits, so 16 bytes make 32.
  EXPECT_TRUE(std::regex_match(r->hex(16), std::regex("[0-9a-f]{32}")));
  // base64url without padding: 4 characters per 3 bytes, partial groups shortened.
  for (auto [n, len] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 2}, {2, 3}, {3, 4}, {32, 43}}) {
    const auto t = r->urlsafe_token(n);
    EXPECT_EQ(t.size(), len) << n;
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]*"))) << t;
  }
  // The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto u = r->uuid4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomSource, UniformStaysInRangeAndCoversIt) {
  qv::SeededRandomSource r(7);
  std::vector<int> counts(6, 0);
  // The bound is exclusive; at() would throw on a 6.
  for (int i = 0; i < 6000; ++i) counts.at(r.uniform(6))++;
  // About 1000 draws are expected per value, and the fixed seed makes the counts the same on each
  // run.
  for (int c : counts) EXPECT_GT(c, 800);
  EXPECT_EQ(r.uniform(1), 0u);
  EXPECT_LT(r.uniform(UINT64_MAX), UINT64_MAX);
  // No number lies below zero, so this bound has no valid answer and must throw.
  EXPECT_THROW(r.uniform(0), std::invalid_argument);
  for (int i = 0; i < 1000; ++i) {
    const double u = r.unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(SeededRandomSource, SameSeedSameBytes) {
  qv::SeededRandomSource a(42), b(42), c(43);
  const auto x = a.hex(20);
  // Matches because b, like a, has drawn nothing before this call.
  EXPECT_EQ(x, b.hex(20));
  EXPECT_NE(x, c.hex(20));
}
