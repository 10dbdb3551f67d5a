// The secure-headers hook on replies of every kind: which fields it adds, replaces, drops and
// amends, and the exact order of the fields it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/embed_framing.hpp"
#include "host/secure_headers.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// These constants hold the exact spelling and value the hook writes. A reply that already has one
// of the three CORS fields, in any letter case, keeps its own, and the constant is then left out
// of the wanted list.
const std::pair<std::string, std::string> kOrigin{"Access-Control-Allow-Origin", "*"};
const std::pair<std::string, std::string> kMethods{"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH,OPTIONS"};
const std::pair<std::string, std::string> kAllowed{"Access-Control-Allow-Headers",
                                                   "Authorization,Content-Type,X-API-Key,X-Requested-With"};
// Expected in every row, with or without TLS, and it replaces a value set by the reply: the page
// row's max-age=1 disappears.
const std::pair<std::string, std::string> kHsts{"Strict-Transport-Security",
                                                "max-age=63072000; includeSubDomains; preload"};
const std::pair<std::string, std::string> kNoSniff{"X-Content-Type-Options", "nosniff"};
const std::pair<std::string, std::string> kReferrer{"Referrer-Policy", "strict-origin-when-cross-origin"};
// Wanted on the rows for /, /page and /img. API replies do not get it but keep a policy of their
// own, and the embeddable file loses the one it came with.
const std::pair<std::string, std::string> kSameOrigin{"Cross-Origin-Resource-Policy", "same-origin"};
// Added to the API replies that lack it; a value already present stays where it was, on pages as
// well.
const std::pair<std::string, std::string> kMaxAge{"Access-Control-Max-Age", "3600"};

// One app with one registered hook serves the rows in order, and some rows depend on the reply
// before them. An image/gif reply is followed by a text/html page because both types have nine
// letters, so a remembered type compared by length alone would be mistaken for the other. Keep
// such neighbours together when adding rows.
TEST(SecureHeaders, FieldsAndTheirOrderByPathAndReply) {
  // A null section gives the default policies, which must equal what the hook builds from a loader
  // that has read no file.
  const Json config{{"files", Json()}};
  const std::pair<std::string, std::string> page_csp{"Content-Security-Policy", build_admin_html_csp(config)};
  const std::pair<std::string, std::string> file_csp{"Content-Security-Policy", build_embeddable_delivery_csp(config)};
  // Has HttpOnly and SameSite but no Secure, so it must come back untouched over plain HTTP and
  // gain only "; Secure" over TLS.
  const std::string sticky = "qv_sticky=0123456789abcdef0123456789abcdef; Max-Age=3600; HttpOnly; Path=/; SameSite=Lax";
  struct Case {
    // The name is printed on failure; the path decides the framing. An HTML page gets the page
    // policy and DENY, /media/x.png gets the delivery policy and SAMEORIGIN although it is an
    // image, and API replies lose both fields even if the handler set them.
    std::string name, path;
    // Affects the cookies only. Missing attributes are appended in the order SameSite, Secure,
    // HttpOnly, with Secure added just over TLS: "s=1" becomes "s=1; SameSite=Lax; Secure;
    // HttpOnly" there, while "a=1" over plain HTTP becomes "a=1; SameSite=Lax; HttpOnly".
    bool tls;
    // The wanted order has three parts: the reply's surviving fields in their original order, then
    // the added ones in a fixed order, then the cookies in their original order with the name
    // spelled Set-Cookie. A replaced field loses its old place and moves to the second part, as
    // both Referrer-Policy fields of the page row do when they become one.
    Fields reply, want;
  };
  // Attributes are looked for as words anywhere in the cookie, ignoring case. "y=secure; Path=/"
  // therefore gets no Secure over TLS, and "httponly-samesite=2; Path=/" gains Secure alone. When
  // a reply has two Content-Type fields the first one decides, but both are kept.
  const std::vector<Case> cases = {
      {"proxied API reply with its sticky cookie",
       "/api/module/bench/items",
       false,
       {{"Content-Type", "application/json"}, {"Set-Cookie", sticky}},
       {{"Content-Type", "application/json"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kMaxAge,
        {"Set-Cookie", sticky}}},
      {"empty reply outside the API",
       "/",
       false,
       {},
       {kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kSameOrigin}},
      {"page whose fields are set already, in any case, with cookies between them",
       "/page",
       false,
       {{"set-cookie", "a=1"},
        {"access-control-allow-origin", "https://x.example"},
        {"Content-Type", "text/HTML; charset=utf-8"},
        {"x-frame-options", "ALLOW"},
        {"STRICT-TRANSPORT-SECURITY", "max-age=1"},
        {"X-Other", "1"},
        {"Set-Cookie", "b=2; secure"},
        {"Referrer-Policy", "no-referrer"},
        {"referrer-policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "cross-origin"},
        {"Access-Control-Max-Age", "10"}},
       {{"access-control-allow-origin", "https://x.example"},
        {"Content-Type", "text/HTML; charset=utf-8"},
        {"X-Other", "1"},
        {"Access-Control-Max-Age", "10"},
        kMethods,
        kAllowed,
        kHsts,
        kNoSniff,
        page_csp,
        {"X-Frame-Options", "DENY"},
        kReferrer,
        kSameOrigin,
        {"Set-Cookie", "a=1; SameSite=Lax; HttpOnly"},
        {"Set-Cookie", "b=2; secure; SameSite=Lax; HttpOnly"}}},
      {"embeddable file over TLS",
       "/media/x.png",
       true,
       {{"Content-Type", "image/png"},
        {"Cross-Origin-Resource-Policy", "same-site"},
        {"Set-Cookie", "s=1"},
        {"Content-Security-Policy", "default-src 'none'"},
        {"Access-Control-Allow-Methods", "GET"}},
       {{"Content-Type", "image/png"},
        {"Access-Control-Allow-Methods", "GET"},
        kOrigin,
        kAllowed,
        kHsts,
        kNoSniff,
        file_csp,
        {"X-Frame-Options", "SAMEORIGIN"},
        kReferrer,
        {"Set-Cookie", "s=1; SameSite=Lax; Secure; HttpOnly"}}},
      {"API reply: framing fields dropped, its own resource policy and max age kept; the first type counts",
       "/api/v1/x",
       false,
       {{"Content-Security-Policy", "a"},
        {"Content-Type", "application/json"},
        {"X-Frame-Options", "b"},
        {"access-control-max-age", "5"},
        {"Cross-Origin-Resource-Policy", "keep"},
        {"Content-Type", "text/html"}},
       {{"Content-Type", "application/json"},
        {"access-control-max-age", "5"},
        {"Cross-Origin-Resource-Policy", "keep"},
        {"Content-Type", "text/html"},
        kOrigin,
        kMethods,
        kAllowed,
        kHsts,
        kNoSniff,
        kReferrer}},
      {"many cookies among other fields, over TLS",
       "/api/x",
       true,
       {{"Set-Cookie", "c1=1; Secure"},
        {"X-A", "a"},
        {"Set-Cookie", "c2=2; SameSite=None; HTTPONLY"},
        {"Set-Cookie", "c3=3"},
        {"X-B", "b"},
        {"SET-COOKIE", "c4=4"},
        {"Set-Cookie", "c5=5"},
        {"X-C", "c"},
        {"Set-Cookie", "c6=6; secure; httponly; samesite=strict"}},
       {{"X-A", "a"},
        {"X-B", "b"},
        {"X-C", "c"},
        kOrigin,
        kMethods,
        kAllowed,
        kHsts,
        kNoSniff,
        kReferrer,
        kMaxAge,
        {"Set-Cookie", "c1=1; Secure; SameSite=Lax; HttpOnly"},
        {"Set-Cookie", "c2=2; SameSite=None; HTTPONLY; Secure"},
        {"Set-Cookie", "c3=3; SameSite=Lax; Secure; HttpOnly"},
        {"Set-Cookie", "c4=4; SameSite=Lax; Secure; HttpOnly"},
        {"Set-Cookie", "c5=5; SameSite=Lax; Secure; HttpOnly"},
        {"Set-Cookie", "c6=6; secure; httponly; samesite=strict"}}},
      {"cookies already last and whole are left as they are; over TLS the sticky one lacks Secure",
       "/api/module/bench/items",
       true,
       {{"Content-Type", "application/json"},
        {"Set-Cookie", "a=1; Secure; HttpOnly; SameSite=Strict"},
        {"Set-Cookie", sticky}},
       {{"Content-Type", "application/json"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kMaxAge,
        {"Set-Cookie", "a=1; Secure; HttpOnly; SameSite=Strict"},
        {"Set-Cookie", sticky + "; Secure"}}},
      {"reply of a type as long as the page's after it",
       "/img",
       false,
       {{"Content-Type", "image/gif"}},
       {{"Content-Type", "image/gif"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kSameOrigin}},
      {"page after a reply of a type as long",
       "/page",
       false,
       {{"Content-Type", "text/html"}},
       {{"Content-Type", "text/html"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, page_csp,
        {"X-Frame-Options", "DENY"}, kReferrer, kSameOrigin}},
      // A type one longer than the longest kept is never taken for the last one kept.
      {"page of a type as long as the longest kept",
       "/page",
       false,
       {{"Content-Type", "text/html; charset=utf-8; profile=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}},
       {{"Content-Type", "text/html; charset=utf-8; profile=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, page_csp,
        {"X-Frame-Options", "DENY"}, kReferrer, kSameOrigin}},
      {"reply of a type one longer",
       "/img",
       false,
       {{"Content-Type", "application/json; charset=utf-8; profile=yyyyyyyyyyyyyyyyyyyyyyyy"}},
       {{"Content-Type", "application/json; charset=utf-8; profile=yyyyyyyyyyyyyyyyyyyyyyyy"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kSameOrigin}},
      {"page of the first page's type and one more letter",
       "/page",
       false,
       {{"Content-Type", "text/html; charset=utf-8; profile=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxA"}},
       {{"Content-Type", "text/html; charset=utf-8; profile=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxA"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, page_csp,
        {"X-Frame-Options", "DENY"}, kReferrer, kSameOrigin}},
      {"cookies last and whole but one spelled otherwise",
       "/api/x",
       false,
       {{"X-A", "a"}, {"Set-Cookie", sticky}, {"set-COOKIE", "b=2; httponly; samesite=lax"}},
       {{"X-A", "a"}, kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kMaxAge,
        {"Set-Cookie", sticky},
        {"Set-Cookie", "b=2; httponly; samesite=lax"}}},
      {"a word in a cookie's name or value counts as its attribute; cookies of like attributes, over TLS",
       "/api/x",
       true,
       {{"Set-Cookie", "secure=1; HttpOnly; SameSite=Lax"},
        {"Set-Cookie", "httponly-samesite=2; Path=/"},
        {"Set-Cookie", "x=3; Path=/"},
        {"Set-Cookie", "y=secure; Path=/"},
        {"Set-Cookie", "z=1"}},
       {kOrigin, kMethods, kAllowed, kHsts, kNoSniff, kReferrer, kMaxAge,
        {"Set-Cookie", "secure=1; HttpOnly; SameSite=Lax"},
        {"Set-Cookie", "httponly-samesite=2; Path=/; Secure"},
        {"Set-Cookie", "x=3; Path=/; SameSite=Lax; Secure; HttpOnly"},
        {"Set-Cookie", "y=secure; Path=/; SameSite=Lax; HttpOnly"},
        {"Set-Cookie", "z=1; SameSite=Lax; Secure; HttpOnly"}}},
  };

  // Never loaded, so the hook works from an empty configuration.
  ConfigLoader loader;
  http::App app;
  register_secure_headers(app, loader);
  // The handler captures this pointer by reference, so one handler can play back a different reply
  // for each row. It has to be set before each request, and it points into cases, which outlives
  // the loop.
  const Fields* reply = nullptr;
  auto handler = [&reply](http::RequestContext&) {
    http::Response r;
    // Added one by one and not set, because setting would merge the repeated names that several
    // rows rely on.
    for (const auto& [k, v] : *reply) r.headers.add(k, v);
    return r;
  };
  app.get("/", handler);
  app.get("/<path:rest>", handler);
  for (const Case& c : cases) {
    reply = &c.reply;
    auto req = http::Request::make("GET", c.path);
    // Set by hand, as no real connection is behind the request.
    req.is_tls = c.tls;
    http::Response r = app.handle(std::move(req));
    // Compares the whole list, so an extra, missing, repeated or misplaced field fails the row.
    EXPECT_EQ(Fields(r.headers.begin(), r.headers.end()), c.want) << c.name;
  }
}

// The framing policies follow the configuration as it changes (a reload of the file, a change in
// memory), for each loader on its own; a policy that would break the head is not marked valid.
TEST(SecureHeaders, PoliciesFollowTheConfigurationOfEachLoader) {
  test::TempDir dir;
  const std::string first = dir.file("first.json"), second = dir.file("second.json");
  // The setting is an array in this file and a plain string in the other, so both accepted forms
  // are covered.
  test::write_file(first, R"({"files": {"delivery_frame_ancestors": ["https://a.example"]}})");
  test::write_file(second, R"({"files": {"delivery_frame_ancestors": "https://z.example"}})");
  // Two loaders, each behind its own app, in one process: a policy remembered without regard to
  // its loader would show up as the other one's ancestors.
  ConfigLoader loaders[2] = {ConfigLoader(first), ConfigLoader(second)};
  http::App apps[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(loaders[i].load());
    // Registered once, after the first load. Every later change has to reach the hook through the
    // loader it was given.
    register_secure_headers(apps[i], loaders[i]);
    // Both probed paths answer with HTML, so it is the path that selects the delivery policy for
    // /media/x.png.
    apps[i].get("/<path:rest>", [](http::RequestContext&) { return http::Response::html("<p>hi</p>"); });
  }
  struct Step {
    std::string name;
    std::function<void()> change;
    int app;
    std::string ancestors;  // what both policies name
    bool breaks_head;  // then it must not go out unchecked
  };
  // Changes to the first loader last until the next one, so the order matters. The steps for the
  // second app change nothing and show that it still has its own value after the first has moved
  // on. Removing the section falls back to 'self' and does not leave the last policy in place.
  const std::vector<Step> steps = {
      {"as loaded", [] {}, 0, "https://a.example", false},
      {"the other loader's tree", [] {}, 1, "https://z.example", false},
      {"file rewritten and reloaded",
       [&] {
         // Rewriting the file is only half of the step; the reload makes the loader read it. The
         // assertion after it returns from this lambda alone, so the checks in the loop still run
         // if the reload fails.
         test::write_file(first, R"({"files": {"delivery_frame_ancestors": ["https://b.example", "'self'"]}})");
         ASSERT_TRUE(loaders[0].reload());
       },
       0, "https://b.example 'self'", false},
      {"the other loader keeps its own", [] {}, 1, "https://z.example", false},
      {"changed in memory", [&] { loaders[0].set("files.delivery_frame_ancestors", "https://c.example"); }, 0,
       "https://c.example", false},
      {"a line break inside a value",
       [&] { loaders[0].set("files.delivery_frame_ancestors", "https://d.example\r\nX-Injected: 1"); }, 0,
       "https://d.example\r\nX-Injected: 1", true},
      {"section removed", [&] { loaders[0].mutate([](Json& tree) { tree.erase("files"); }); }, 0, "'self'", false},
  };
  for (const Step& s : steps) {
    s.change();
    // The expected policies come from the same builders, fed with the ancestors as one string. The
    // test therefore checks which configuration the hook used, not the wording of the policy
    // itself.
    const Json config{{"files", {{"delivery_frame_ancestors", s.ancestors}}}};
    const std::pair<std::string, std::string> want[] = {
        {"/media/x.png", build_embeddable_delivery_csp(config)},
        {"/page", build_admin_html_csp(config)},
    };
    for (const auto& [path, policy] : want) {
      http::Response r = apps[s.app].handle(http::Request::make("GET", path));
      // Finds the position of the policy field, since its index is needed for the validity bit
      // too. If the field is absent the index equals the size, and the assertion stops the test
      // before that index is used.
      std::size_t at = 0;
      while (at < r.headers.size() && r.headers.items()[at].first != "Content-Security-Policy") ++at;
      ASSERT_LT(at, r.headers.size()) << s.name << " " << path;
      EXPECT_EQ(r.headers.items()[at].second, policy) << s.name << " " << path;
      if (s.breaks_head) {
        // The shift binds tighter than the mask, so this reads the bit numbered at, the one for
        // this very field. With the policy at index 7 it is bit 7, and it must be clear because
        // the value contains a line break. Other steps do not check the bit.
        EXPECT_EQ(r.headers.known_valid() >> at & 1, 0u) << s.name << " " << path;
      }
    }
  }
}

}  // namespace
}  // namespace qv::host
