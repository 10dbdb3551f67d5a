/*
 * Checks base64 encoding and decoding against fixed vectors, in the standard and URL alphabets,
 * with and without padding, and then the texts the decoder must refuse.
 */
#include <gtest/gtest.h>

#include "kernel/base64.hpp"

namespace qv {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string plain, encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                        Case{"\xff\xfe", "//4="}, Case{"/svc/\xC3\xBF", "L3N2Yy/Dvw=="}}) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    // The decoder returns an optional, so empty text must give an empty string, which is not the
    // same as a refusal.
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
}

TEST(Base64, UrlAlphabetAndPadding) {
  // These bits split into the six-bit values 62, 63, 63, 62, the two values on which the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url), "-__-");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::url), "-_8=");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::url, false), "-_8");
  EXPECT_EQ(base64_decode("-_8", Base64Alphabet::url), "\xfb\xff");
  EXPECT_EQ(base64_decode("-_8=", Base64Alphabet::url), "\xfb\xff");
  // Each alphabet refuses the other's two characters.
  EXPECT_FALSE(base64_decode("-_8=").has_value());
  EXPECT_FALSE(base64_decode("+/8=", Base64Alphabet::url).has_value());
}

TEST(Base64, MalformedTextIsRefused) {
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy"), "foobar");  // line breaks skipped
  EXPECT_EQ(base64_decode("Zm9v\nYg"), "foob");          // padding optional
  // Lengths of 1 or 5 leave a lone character, whose 6 bits can't fill a byte; the others have
  // misplaced or surplus padding or a character outside the alphabet.
  for (const char* bad : {"Z", "Zm9vY", "Zg=x", "Zg===", "Zm9=v", "Zm9v!", "Zg=\xff", "Zm9v-_", "Zm9vY="}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qv
