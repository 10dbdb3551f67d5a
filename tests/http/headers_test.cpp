#include <gtest/gtest.h>

#include "http/headers.hpp"

namespace qv::http {
namespace {

TEST(PercentEncoding, KeepsLettersDigitsAndTheGivenCharacters) {
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"aZ09-._~", "-._~", "aZ09-._~"},
      {"a b/c?d=e&f", "-._~", "a%20b%2Fc%3Fd%3De%26f"},
      {"/v2/keys/a b", "-._~/", "/v2/keys/a%20b"},
      {"../x.y~z", "-_", "%2E%2E%2Fx%2Ey%7Ez"},
      {"\xc3\xa9", "-._~", "%C3%A9"},
      {std::string("a\0b", 3), "-._~", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep), c.want) << c.in;
  EXPECT_EQ(url_encode("a b~"), "a%20b~");
  EXPECT_EQ(url_decode(url_encode("x/y z%\xff")), "x/y z%\xff");
}

}  // namespace
}  // namespace qv::http
