#include <gtest/gtest.h>

#include "kernel/base64.hpp"

namespace {

TEST(Base64, RoundTripAndMalformedInput) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe", "//4="}, {"/svc/\xC3\xBF", "L3N2Yy/Dvw=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(qv::base64_encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(qv::base64_decode(c.encoded), c.plain) << c.encoded;
  }
  EXPECT_EQ(qv::base64_decode("Zm9v\nYg"), "foob");  // blanks skipped, padding optional
  for (const char* bad : {"Zm9v-_", "Z", "Zg=a", "Zg===", "Zm9vY="}) EXPECT_FALSE(qv::base64_decode(bad)) << bad;
}

}  // namespace
