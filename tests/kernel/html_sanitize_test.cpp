#include <gtest/gtest.h>

#include "kernel/html_sanitize.hpp"

TEST(HtmlSanitize, Cases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"h(<p onclick="alert(1)">Hi</p>)h", "<p>Hi</p>"},
      {R"h(<a href="javascript:alert(1)">x</a>)h", R"h(<a href="#">x</a>)h"},
      {"before<script>alert(1)</script>after", "beforeafter"},
      {"", ""},
      // Scripts: any case, blanks inside the tags, across lines, the nearest closing tag.
      {"a< SCRIPT type=\"x\">\n1</script>b<script>2< / Script >c", "abc"},
      {"a<script>never closed", "a<script>never closed"},
      {"a<scripts>x</script>b", "a<scripts>x</script>b"},
      {"<script>a</script><script>b", "<script>b"},
      // Event handlers: single or double quotes on one line; unquoted or multi-line values stay.
      {"<img src=x onerror='go()' ONLOAD = \"x\">", "<img src=x>"},
      {"<img onerror=go()>", "<img onerror=go()>"},
      {"<div onclick=\"a\nb\">", "<div onclick=\"a\nb\">"},
      {"<div\n\tonmouseover=\"x\">", "<div>"},
      {"<div on=\"x\">", "<div on=\"x\">"},
      // Script URLs: also at the end of longer attribute names; letters kept as written.
      {"<img data-src=' JavaScript:x()'>", "<img data-src=\"#\">"},
      {"<a HREF = \"javascript:a('b')\">", "<a HREF=\"#\">"},
      {"<a href=\"java\nscript:x\">", "<a href=\"java\nscript:x\">"},
      {"<a href=\"https://example.org\">", "<a href=\"https://example.org\">"},
      // Embeds: element with content, matching closing tag, self-closing tags.
      {"x<iframe src=a>\ninner</IFRAME >y", "xy"},
      {"x<object><embed src=a></object>y", "xy"},
      {"x<embed src=a/>y<EMBED/>z", "xyz"},
      {"x<iframe src=a>no close", "x<iframe src=a>no close"},
      {"x<iframes>a</iframes>y", "x<iframes>a</iframes>y"},
      {"x<iframe>a</object>b</iframe>y", "xy"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::sanitize_html(c.input), c.expected) << c.input;
}

TEST(HtmlSanitize, LargeHostileInputStaysFast) {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "<script x <iframe a>< onclick='";
  const auto start = std::chrono::steady_clock::now();
  const auto out = qv::sanitize_html(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(out.empty());
}
