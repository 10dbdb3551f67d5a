#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response.hpp"

namespace qv::http {
namespace {

TEST(ResponseCookies, AttributesComeInTheirOrderAndOnlyWhenSet) {
  CookieOptions all;
  all.domain = "ex.example";
  all.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
  all.max_age = 3600;
  all.secure = true;
  all.http_only = true;
  all.path = "/x";
  all.same_site = "Lax";
  CookieOptions bare;
  bare.path.clear();
  bare.max_age = -1;
  const std::string long_value(300, 'v');
  struct Case {
    std::string name, value;
    CookieOptions options;
    std::string want;
  } cases[] = {
      {"a", "1", CookieOptions{}, "a=1; Path=/"},
      {"sid", "v", all,
       "sid=v; Domain=ex.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=3600; Secure; HttpOnly; Path=/x; "
       "SameSite=Lax"},
      {"a", "", bare, "a=; Max-Age=-1"},
      {"long", long_value, all,
       "long=" + long_value +
           "; Domain=ex.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=3600; Secure; HttpOnly; Path=/x; "
           "SameSite=Lax"},
  };
  Response r;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    r.set_cookie(c.name, c.value, c.options);
    want.push_back(c.want);
  }
  r.delete_cookie("sid", "/p", "ex.example");
  want.push_back("sid=; Domain=ex.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/p");
  EXPECT_EQ(r.headers.get_all("Set-Cookie"), want);
  for (const auto& [name, value] : r.headers) EXPECT_EQ(name, "Set-Cookie");
}

}  // namespace
}  // namespace qv::http
