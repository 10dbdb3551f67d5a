/*
 * Checks how UTF-8 text is split into characters and ill-formed runs, and the counting, cutting,
 * filtering and lower-casing of such text. The split is compared as a list of units, and the same
 * list gives the verdict expected from `valid_utf8`, so the two functions must agree on each row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/utf8.hpp"

namespace {

// The (length, valid) units a decoder sees, one per character or ill-formed run.
std::vector<std::pair<std::size_t, bool>> units(std::string_view s) {
  std::vector<std::pair<std::size_t, bool>> out;
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    // The call sets `valid`, which starts uninitialised, and must return at least 1 or the loop
    // would not end.
    std::size_t n = qv::utf8_unit(s, i, valid);
    out.emplace_back(n, valid);
    i += n;
  }
  return out;
}

TEST(Utf8, UnitsAndValidity) {
  using U = std::vector<std::pair<std::size_t, bool>>;
  // A cut-off but possible start of a character is one unit: E2 82 at the end counts as two bytes.
  // ED A0 can begin no character, so those bytes count singly. Split literals keep a following
  // letter out of the hex escape.
  struct Case {
    const char* name;
    std::string in;
    U want;
  } cases[] = {
      {"ascii and multi-byte", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U{{1, true}, {2, true}, {3, true}, {4, true}}},
      {"highest code point", "\xf4\x8f\xbf\xbf", U{{4, true}}},
      {"stray continuation", "\x80" "a", U{{1, false}, {1, true}}},
      {"overlong two-byte lead", "\xc0\xaf", U{{1, false}, {1, false}}},
      {"overlong three-byte", "\xe0\x80\x80", U{{1, false}, {1, false}, {1, false}}},
      {"surrogate", "\xed\xa0\x80", U{{1, false}, {1, false}, {1, false}}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", U{{1, false}, {1, false}, {1, false}, {1, false}}},
      {"truncated at the end", "\xe2\x82", U{{2, false}}},
      {"cut by an ascii byte", "\xf0\x9f\x98" "a", U{{3, false}, {1, true}}},
      {"no lead beyond F4", "\xf5\x80", U{{1, false}, {1, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units(c.in), c.want) << c.name;
    bool all_valid = true;
    for (const auto& u : c.want) all_valid = all_valid && u.second;
    EXPECT_EQ(qv::valid_utf8(c.in), all_valid) << c.name;
  }
  EXPECT_TRUE(qv::valid_utf8(""));
}

TEST(Utf8, LengthAndPrefixCountCharacters) {
  EXPECT_EQ(qv::utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(qv::utf8_prefix("abc", 5), "abc");
  // Two characters of two bytes each, so the cut falls after byte four, not two.
  EXPECT_EQ(qv::utf8_prefix("\xd0\xb0\xd0\xb1\xd0\xb2", 2), "\xd0\xb0\xd0\xb1");  // two Cyrillic letters
  EXPECT_EQ(qv::utf8_prefix("a\xf0\x9f\x98\x80", 1), "a");
  EXPECT_EQ(qv::utf8_prefix("", 3), "");
  EXPECT_EQ(qv::utf8_length("a\xd0\xb0\xf0\x9f\x98\x80"), 3u);
}

}  // namespace

namespace {

TEST(Utf8, DropInvalidKeepsWellFormedCharacters) {
  // FF and the unfinished E2 82 go, but the "c" that cuts the latter short stays.
  EXPECT_EQ(qv::utf8_drop_invalid("a\xff" "b\xc3\xa9\xe2\x82" "c"), "ab\xc3\xa9" "c");
  EXPECT_EQ(qv::utf8_drop_invalid(""), "");
}

TEST(Utf8, LowerCaseOfLatinGreekAndCyrillic) {
  EXPECT_EQ(qv::utf8_lower("ABC xyz 123"), "abc xyz 123");
  // Ÿ is U+0178 and ÿ is U+00FF, so a fixed distance between the cases would not do.
  EXPECT_EQ(qv::utf8_lower("ÉCOLE Ÿ Ł"), "école ÿ ł");
  EXPECT_EQ(qv::utf8_lower("ΑΒΓ Ά"), "αβγ ά");
  EXPECT_EQ(qv::utf8_lower("Ошибка ЁЖИК Ѣ"), "ошибка ёжик ѣ");
  EXPECT_EQ(qv::utf8_lower("ошибка"), "ошибка");
  EXPECT_EQ(qv::utf8_lower("日本 \xff"), "日本 \xff");  // no case, and bad bytes, kept
}

}  // namespace
