/*
 * Checks the exact text of Set-Cookie headers, written either straight from a name, a value and
 * CookieOptions or through a CookieLayout made beforehand from the name and options. The first
 * test pins the direct way to literal strings. The second pins one layout result per case to a
 * literal, then compares further values and ages with what the direct way writes. The direct way
 * is thus the reference for the layout, and a change to the attribute order must be made in both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response.hpp"

namespace qv::http {
namespace {

// Every attribute set: Domain, Expires, Max-Age 3600, Secure, HttpOnly, Path /x, SameSite Lax.
CookieOptions every_attribute() {
  CookieOptions all;
  all.domain = "ex.example";
  all.expires = "Thu, 01 Jan 1970 00:00:00 GMT";
  all.max_age = 3600;
  all.secure = true;
  all.http_only = true;
  all.path = "/x";
  all.same_site = "Lax";
  return all;
}

TEST(ResponseCookies, AttributesComeInTheirOrderAndOnlyWhenSet) {
  const CookieOptions all = every_attribute();
  CookieOptions bare;
  // Default options already give "Path=/", as the first case shows, so the path must be emptied
  // for the attribute to go away.
  bare.path.clear();
  // A negative age still counts as set and is written out as Max-Age=-1; leaving the attribute out
  // takes an empty optional.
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
  // Deleting appends one more header, with an empty value, Max-Age=0 and a past date; the "sid"
  // cookie set earlier in the loop stays in the list.
  r.delete_cookie("sid", "/p", "ex.example");
  want.push_back("sid=; Domain=ex.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/p");
  EXPECT_EQ(r.headers.get_all("Set-Cookie"), want);
  // Nothing but cookies may have been added to the reply.
  for (const auto& [name, value] : r.headers) EXPECT_EQ(name, "Set-Cookie");
}

// A layout made once gives, for each value and Max-Age, the text set_cookie writes from the
// name and the options; reused for several replies, it keeps giving it.
TEST(ResponseCookies, LayoutGivesTheTextOfTheNameAndOptions) {
  CookieOptions all = every_attribute();
  all.max_age.reset();  // the layout's own Max-Age is given per use
  all.same_site = "Strict";
  CookieOptions bare;
  bare.path.clear();
  CookieOptions domain_only = bare;
  domain_only.domain = "d.example";
  CookieOptions after_only = bare;
  after_only.http_only = true;
  after_only.same_site = "None";
  struct Case {
    std::string name;
    CookieOptions options;
    std::string want;  // for the value "v" and Max-Age 3600
  } cases[] = {
      {"QUILLVANE_SESSION", CookieOptions{}, "QUILLVANE_SESSION=v; Max-Age=3600; Path=/"},
      {"sid", all,
       "sid=v; Domain=ex.example; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=3600; Secure; HttpOnly; Path=/x; "
       "SameSite=Strict"},
      {"a", bare, "a=v; Max-Age=3600"},
      {"a", domain_only, "a=v; Domain=d.example; Max-Age=3600"},
      {"a", after_only, "a=v; Max-Age=3600; HttpOnly; SameSite=None"},
  };
  for (const auto& c : cases) {
    // One layout serves four replies below, so anything a use left behind in it would show in the
    // next text.
    const CookieLayout layout(c.name, c.options);
    Response by_layout;
    by_layout.set_cookie(layout, "v", 3600);
    EXPECT_EQ(by_layout.headers.get_all("Set-Cookie"), std::vector<std::string>{c.want});
    // The last age does not fit in 32 bits, so it would come out wrong if either path narrowed it.
    for (const auto& [value, age] : {std::pair<std::string, long long>{"", 0}, {"0123456789abcdef", -1},
                                     {std::string(200, 'z'), 1234567890123}}) {
      CookieOptions o = c.options;
      o.max_age = age;
      Response by_options, again;
      by_options.set_cookie(c.name, value, o);
      again.set_cookie(layout, value, age);
      EXPECT_EQ(again.headers.get_all("Set-Cookie"), by_options.headers.get_all("Set-Cookie")) << c.want;
    }
  }
}

}  // namespace
}  // namespace qv::http
