// The request flow without a network: routing, hooks, error handlers, CORS, sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "http/app.hpp"
#include "http/detail/app_state.hpp"
#include "support/test_env.hpp"

using namespace qv::http;

namespace {

// Drives the App inside one process by handing built Requests to handle() and inspecting the
// Response. The Router tests go one level lower: they parse rules into entries, add those to a
// Router and compare the Match it fills in. Several tests send a series of requests to one App or
// Router, so their steps depend on order: hooks, handlers and rules added on the way, or a cookie
// returned by one reply, affect the next. The last test has several threads ask for a fresh App's
// route snapshot at once.
Handler says(std::string text) {
  return [text](RequestContext&) { return Response::text(text); };
}

// Makes an entry without an App, with an id picked by the test. The router is given its address
// and hands the same pointer back in a match, so the entry must stay in place for as long as the
// router is used.
detail::RouterEntry router_entry(std::size_t id, const char* rule, std::vector<std::string> methods) {
  detail::RouterEntry e;
  e.id = id;
  e.segments = detail::parse_rule(rule);
  e.methods = std::move(methods);
  return e;
}

Response get(App& app, const std::string& target, Headers headers = {}) {
  return app.handle(Request::make("GET", target, {}, std::move(headers)));
}

}  // namespace

// Each request must get the same answer whether the fixed rule or the variable rule was registered
// first.
TEST(Router, FixedSegmentBeatsVariableWhateverTheOrder) {
  struct Case {
    const char* path;
    const char* expected;
  };
  for (bool fixed_first : {true, false}) {
    App app;
    // The two registrations are wrapped in lambdas so that they can run in either order against
    // the same app.
    auto add_var = [&] {
      app.get("/api/<module>/<method>", [](RequestContext& c) { return Response::text("var:" + c.param("module") + "/" + c.param("method")); });
    };
    auto add_fixed = [&] { app.get("/api/base/settings", says("fixed")); };
    if (fixed_first) {
      add_fixed();
      add_var();
    } else {
      add_var();
      add_fixed();
    }
    // Registered ahead of "/admin/services" in both passes, so a router that went by order alone
    // would let this rule swallow the fixed one.
    app.get("/admin/<path:page_path>", [](RequestContext& c) { return Response::text("page:" + c.param("page_path")); });
    app.get("/admin/services", says("services"));
    // The int rule refuses non-digits before the handler runs, which is why the handler can
    // dereference the parsed value.
    app.get("/n/<int:id>", [](RequestContext& c) { return Response::text("int:" + std::to_string(*c.param_int("id"))); });
    app.get("/n/<name>", [](RequestContext& c) { return Response::text("str:" + c.param("name")); });
    // Fixed text wins over a variable, and int wins over a plain name. "/admin/services/x" enters
    // the fixed "services" branch, finds nothing below it and must fall back to the path variable,
    // giving "services/x". Values arrive percent-decoded: %C3%A9 is the UTF-8 form of é and %20 a
    // space.
    const Case cases[] = {
        {"/api/base/settings", "fixed"},
        {"/api/orders/list", "var:orders/list"},
        {"/admin/services", "services"},
        {"/admin/a/b/c", "page:a/b/c"},
        {"/admin/services/x", "page:services/x"},
        {"/n/42", "int:42"},
        {"/n/abc", "str:abc"},
        {"/api/caf%C3%A9/x%20y", "var:café/x y"},
    };
    for (const auto& c : cases) {
      Response r = get(app, c.path);
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.body, c.expected) << c.path << " fixed_first=" << fixed_first;
    }
  }
}

TEST(Router, IdenticalRuleFirstRegisteredAnswersAndConvertersRefuse) {
  App app;
  // Registering the same rule twice is not an error; the later one is simply not reached.
  app.get("/same", says("first"));
  app.get("/same", says("second"));
  app.get("/only/<int:n>", says("int"));
  app.get("/p/<path:rest>/edit", [](RequestContext& c) { return Response::text(c.param("rest")); });
  EXPECT_EQ(get(app, "/same").body, "first");
  // A value the converter refuses makes the rule not match at all, hence 404. The int converter
  // takes no sign either, so -1 is refused like abc.
  EXPECT_EQ(get(app, "/only/abc").status, 404);
  EXPECT_EQ(get(app, "/only/-1").status, 404);
  EXPECT_EQ(get(app, "/only/7").status, 200);
  // A path variable in the middle must leave the fixed tail unmatched by itself: "a/b" goes to
  // rest and "edit" to the rule's last segment.
  EXPECT_EQ(get(app, "/p/a/b/edit").body, "a/b");
  EXPECT_EQ(get(app, "/p/edit").status, 404);  // a path value is never empty
  // An unknown converter, or a variable glued to fixed text within a segment, is rejected when the
  // rule is registered, not when a request arrives.
  EXPECT_THROW(app.get("/bad/<float:x>", says("x")), std::invalid_argument);
  EXPECT_THROW(app.get("/bad/a<x>", says("x")), std::invalid_argument);
}

TEST(Router, MethodsHeadAndMethodNotAllowed) {
  App app;
  app.route("/api/<module>/<method>", {"GET", "POST"}, says("ok"));
  EXPECT_EQ(app.handle(Request::make("POST", "/api/a/b")).body, "ok");
  // HEAD is not in the rule's list; it is answered through GET, with the body left out.
  Response head = app.handle(Request::make("HEAD", "/api/a/b"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  Response put = app.handle(Request::make("PUT", "/api/a/b"));
  EXPECT_EQ(put.status, 405);
  // Only the presence of POST is checked, so the order and the other entries of the Allow value
  // are left open.
  EXPECT_NE(put.headers.get("Allow").find("POST"), std::string::npos);
  // A method-not-allowed error reaches the "any error" handler with its text.
  app.error_handler_any([](RequestContext&, const RequestError& e) {
    // The handler's own status replaces the 405, so only the message still tells the client what
    // happened.
    return Response::json({{"success", false}, {"error", e.message}}, 500);
  });
  Response any = app.handle(Request::make("PUT", "/api/a/b"));
  EXPECT_EQ(any.status, 500);
  EXPECT_NE(any.body.find("405 Method Not Allowed"), std::string::npos);
}

TEST(Router, OneMatchReusedAcrossRequestsHoldsOnlyItsOwnValues) {
  // A server matches request after request into one Match (its strings keep their room): each
  // outcome must carry exactly its own values, whatever the one before held.
  using detail::Router;
  using detail::RouterEntry;
  // The last entry overlaps the first: "/api/module/base/a/b/c" fits both, and the fixed "base"
  // has to win over the module variable.
  const RouterEntry entries[] = {
      router_entry(0, "/api/module/<module>/<path:method>", {"GET", "HEAD"}),
      router_entry(1, "/n/<int:id>", {"GET"}),
      router_entry(2, "/fixed/only", {"POST"}),
      router_entry(3, "/api/module/base/<a>/<b>/<c>", {"GET"}),
  };
  Router router;
  // The router is given addresses into this array, so the array must outlive it and must not move.
  for (const auto& e : entries) router.add(&e);
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;
    const char* method;
    Router::Outcome outcome;
    std::size_t id;
    Params params;
    std::vector<std::string> allowed;
  };
  // Much longer than the values around it, so leftovers would show when the next case stores the
  // single character "7" in the same strings.
  const std::string long_value(40, 'x');
  // The order of the rows matters, as each follows one with a different number of values or
  // another outcome. The POST to the "base" path fits two rules, one with GET and HEAD and one
  // with GET, and the allowed list names each method once. "/api/module/x" has no text left for
  // the path variable, so it is not found.
  const std::vector<Case> cases = {
      {"/api/module/base/a/b/c", "GET", Router::Outcome::found, 3, {{"a", "a"}, {"b", "b"}, {"c", "c"}}, {}},
      {"/n/42", "GET", Router::Outcome::found, 1, {{"id", "42"}}, {}},
      {"/api/module/shop/v2/items", "GET", Router::Outcome::found, 0, {{"module", "shop"}, {"method", "v2/items"}}, {}},
      {"/fixed/only", "GET", Router::Outcome::method_not_allowed, 0, {}, {"POST"}},
      {"/fixed/only", "POST", Router::Outcome::found, 2, {}, {}},
      {"/api/module/x", "GET", Router::Outcome::not_found, 0, {}, {}},
      {"/api/module/base/a/b/c", "POST", Router::Outcome::method_not_allowed, 0, {}, {"GET", "HEAD"}},
      {"/api/module/" + long_value + "/" + long_value, "HEAD", Router::Outcome::found, 0,
       {{"module", long_value}, {"method", long_value}}, {}},
      {"/n/7", "GET", Router::Outcome::found, 1, {{"id", "7"}}, {}},
      {"no-slash", "GET", Router::Outcome::not_found, 0, {}, {}},
  };
  // Declared outside the loop so that one object carries its old contents into every call.
  Router::Match m;
  for (const Case& c : cases) {
    router.match(c.path, c.method, m);
    EXPECT_EQ(m.outcome, c.outcome) << c.path << " " << c.method;
    EXPECT_EQ(m.params, c.params) << c.path << " " << c.method;
    EXPECT_EQ(m.allowed, c.allowed) << c.path << " " << c.method;
    if (c.outcome == Router::Outcome::found) {
      ASSERT_NE(m.entry, nullptr);
      EXPECT_EQ(m.entry->id, c.id) << c.path;
    } else {
      // A failed match must also clear the pointer left by an earlier success. The id given in
      // such rows is not looked at.
      EXPECT_EQ(m.entry, nullptr) << c.path;
    }
    // The one-off form gives the same.
    Router::Match fresh = router.match(c.path, c.method);
    EXPECT_EQ(fresh.params, m.params) << c.path;
    EXPECT_EQ(fresh.outcome, m.outcome) << c.path;
  }
}

TEST(Router, ManyPathVariablesOverALongPathAnswerAsTheShortestFirstWalk) {
  // Rules with several path variables split a long path in billions of ways; the answers must
  // be those of the walk that tries shortest values first, and come without trying them all.
  using detail::Router;
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Five path variables before a fixed "end": the matcher has to decide where each one stops, and
  // a path that does not finish with "end" can never fit.
  const detail::RouterEntry five = router_entry(0, "/z/<path:a>/<path:b>/<path:c>/<path:d>/<path:e>/end", {"GET"});
  const detail::RouterEntry post_only = router_entry(1, "/y/<path:a>/<path:b>/<path:c>/<path:d>/end", {"POST"});
  // Sits at the root and takes any non-empty path, but only for POST. It is the fallback once the
  // more specific branches have failed.
  const detail::RouterEntry everything = router_entry(2, "/<path:all>", {"POST"});
  Router router;
  for (const auto* e : {&five, &post_only, &everything}) router.add(e);
  std::string many;
  // Gives "/s0/s1" and so on up to "/s299", 300 segments in all.
  for (int i = 0; i < 300; ++i) many += "/s" + std::to_string(i);
  std::string rest;  // s4/.../s299
  // The slash is left out before the first segment only, because a path value does not begin with
  // one.
  for (int i = 4; i < 300; ++i) rest += (rest.empty() ? "s" : "/s") + std::to_string(i);

  struct Case {
    std::string path, method;
    Router::Outcome outcome;
    std::size_t id;
    Params params;
    std::vector<std::string> allowed;
  };
  // Shortest first means a to d take one segment each, s0 to s3, and e is left with s4 to s299. In
  // the "/y" row both the specific rule and the root rule accept only POST, and the allowed list
  // still holds it once.
  const Case cases[] = {
      // No split ends at "end": every rule below "z" fails, then the root's path takes it all.
      {"/z" + many + "/tail", "POST", Router::Outcome::found, 2, {{"all", "z" + many + "/tail"}}, {}},
      {"/z" + many + "/tail", "GET", Router::Outcome::method_not_allowed, 0, {}, {"POST"}},
      // Every split reaches a rule for another method.
      {"/y" + many + "/end", "GET", Router::Outcome::method_not_allowed, 0, {}, {"POST"}},
      {"/z" + many + "/end", "GET", Router::Outcome::found, 0,
       {{"a", "s0"}, {"b", "s1"}, {"c", "s2"}, {"d", "s3"}, {"e", rest}}, {}},
  };
  for (const Case& c : cases) {
    Router::Match m = router.match(c.path, c.method);
    // Only the first 12 characters go into the message; the full paths have hundreds of segments.
    EXPECT_EQ(m.outcome, c.outcome) << c.method << " " << c.path.substr(0, 12);
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path.substr(0, 12);
    EXPECT_EQ(m.allowed, c.allowed) << c.method << " " << c.path.substr(0, 12);
    if (c.outcome == Router::Outcome::found) {
      ASSERT_NE(m.entry, nullptr);
      EXPECT_EQ(m.entry->id, c.id);
    }
  }
}

TEST(Router, ARepeatedPathAnswersForItsOwnTreeAndMethodOnly) {
  // A thread keeps its last match for the next request with the same path: each step below must
  // give what a walk of that router's tree gives, whatever came before on the thread.
  using detail::Router;
  using detail::RouterEntry;
  using Params = std::vector<std::pair<std::string, std::string>>;
  const RouterEntry general = router_entry(0, "/api/module/<module>/<path:method>", {"GET"});
  const RouterEntry shop = router_entry(1, "/api/module/shop/<path:method>", {"GET"});
  const RouterEntry three = router_entry(2, "/api/<a>/<b>/<c>", {"GET", "POST"});
  const RouterEntry fixed = router_entry(3, "/api/module/shop/items", {"GET"});
  // Optional lets the first router be destroyed and a new one constructed later in the same
  // storage.
  std::optional<Router> first(std::in_place), second(std::in_place);
  first->add(&general);
  second->add(&three);
  Router::Match m;
  // A null want stands for any failure, be it not found or method not allowed, and checks that no
  // values are left over. Where the kind of failure matters, the caller looks at m afterwards.
  auto expect = [&](const Router& r, const std::string& path, const char* method, const RouterEntry* want,
                    const Params& params, const char* step) {
    r.match(path, method, m);
    if (!want) {
      EXPECT_NE(m.outcome, Router::Outcome::found) << step;
      EXPECT_TRUE(m.params.empty()) << step;
      return;
    }
    EXPECT_EQ(m.outcome, Router::Outcome::found) << step;
    EXPECT_EQ(m.entry, want) << step;
    EXPECT_EQ(m.params, params) << step;
  };
  const std::string items = "/api/module/shop/items";
  expect(*first, items, "GET", &general, {{"module", "shop"}, {"method", "items"}}, "walked");
  expect(*first, items, "GET", &general, {{"module", "shop"}, {"method", "items"}}, "again");
  // Same path and method as the step before, but a router with other rules: a match remembered by
  // path alone would return the wrong entry.
  expect(*second, items, "GET", &three, {{"a", "module"}, {"b", "shop"}, {"c", "items"}}, "another tree");
  // The remembered GET match must not answer a POST to the same path; the check after it requires
  // method not allowed rather than not found.
  expect(*first, items, "POST", nullptr, {}, "another method");
  EXPECT_EQ(m.outcome, Router::Outcome::method_not_allowed);
  // Same length and only the last character differs, so comparing lengths or a prefix would not be
  // enough.
  expect(*first, "/api/module/shop/itemz", "GET", &general, {{"module", "shop"}, {"method", "itemz"}},
         "one byte apart");
  expect(*first, items, "GET", &general, {{"module", "shop"}, {"method", "items"}}, "back");
  // The new rule is more specific than the one remembered for this path, so adding it must make
  // the old match unusable. The result now has one value instead of two, since "shop" became fixed
  // text.
  first->add(&shop);
  expect(*first, items, "GET", &shop, {{"method", "items"}}, "a rule added");
  // The rules travel with the move: the new object must answer from the same tree, still with the
  // shop entry.
  Router moved = std::move(*first);
  expect(moved, items, "GET", &shop, {{"method", "items"}}, "moved");
  first.reset();
  // The new router is built where the old one stood, so its address alone cannot tell the two
  // apart. A match left from the old tree would show as the shop entry instead of the fixed one.
  first.emplace();
  first->add(&fixed);
  expect(*first, items, "GET", &fixed, {}, "a new router, maybe at the same address");
  // Sent twice, so a path of over 600 characters must come out whole both when it is first seen
  // and when it is repeated.
  const std::string long_path = "/api/module/shop/" + std::string(600, 'p');
  expect(moved, long_path, "GET", &shop, {{"method", std::string(600, 'p')}}, "long path");
  expect(moved, long_path, "GET", &shop, {{"method", std::string(600, 'p')}}, "long path again");
  // The trailing slash is not ignored, so the three-variable rule does not fit. Repeating the
  // request checks that a failure is repeated correctly too.
  expect(*second, "/api/a/b/c/", "GET", nullptr, {}, "not found");
  expect(*second, "/api/a/b/c/", "GET", nullptr, {}, "not found again");
}

TEST(Cors, OptionsAnsweredBeforeAnyHookOrRoute) {
  App app;
  int hook_calls = 0;
  // This hook would refuse every request it sees, so a 200 for OPTIONS together with a count of
  // zero shows that it was never asked.
  app.before_request([&](RequestContext&) -> std::optional<Response> {
    ++hook_calls;
    return Response::text("blocked", 403);
  });
  app.enable_cors();
  app.get("/x", says("x"));
  // The second path has no route, and it is still answered with 200 rather than 404.
  for (const char* path : {"/x", "/nowhere/at/all"}) {
    Response r = app.handle(Request::make("OPTIONS", path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS");
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "Authorization,Content-Type,X-API-Key,X-CSRF-Token,X-Requested-With");
    EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "3600");
  }
  EXPECT_EQ(hook_calls, 0);
  // An ordinary GET does reach the hook, which shows that the hook was active all along.
  Response blocked = get(app, "/x");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.headers.get("Access-Control-Allow-Origin"), "*");  // every reply carries CORS
  EXPECT_EQ(blocked.headers.get("Access-Control-Expose-Headers"), "Content-Type, Content-Length");
}

// All hooks write into one trace, so the expected vectors state the exact order across the
// application and two nested blueprints.
TEST(Hooks, OrderFirstReplyWinsAndAfterHooksSeeErrors) {
  App app;
  std::vector<std::string> trace;
  app.before_request([&](RequestContext&) -> std::optional<Response> { trace.push_back("app1"); return std::nullopt; });
  app.before_request([&](RequestContext& c) -> std::optional<Response> {
    trace.push_back("app2");
    // Only requests with ?stop=1 end here; this drives the early-reply case further down.
    if (c.request().query.get("stop") == "1") return Response::text("stopped", 401);
    return std::nullopt;
  });
  app.after_request([&](RequestContext&, Response& r) { trace.push_back("after-app1"); r.header("X-A", "1"); });
  app.after_request([&](RequestContext&, Response&) { trace.push_back("after-app2"); });

  Blueprint outer("outer", "/o");
  outer.before_request([&](RequestContext& c) -> std::optional<Response> {
    trace.push_back("outer");
    EXPECT_FALSE(c.has("who"));  // nothing before the first set
    // This hook runs again for later requests through the blueprint, so it also checks that a
    // value set in one request is not seen in the next.
    EXPECT_EQ(c.get<std::string>("who"), nullptr);
    c.set("who", std::string("outer"));
    return std::nullopt;
  });
  outer.after_request([&](RequestContext&, Response&) { trace.push_back("after-outer"); });
  // Placed on the outer blueprint, yet it must also catch a 404 raised by a handler of the inner
  // one.
  outer.error_handler(404, [](RequestContext&, const RequestError&) { return Response::text("outer 404", 404); });
  Blueprint inner("inner", "/i");
  inner.before_request([&](RequestContext&) -> std::optional<Response> { trace.push_back("inner"); return std::nullopt; });
  inner.after_request([&](RequestContext&, Response&) { trace.push_back("after-inner"); });
  inner.get("/h", [&](RequestContext& c) {
    trace.push_back("handler");
    // Dereferencing is fine here because the outer blueprint's hook has set the value before the
    // handler runs.
    return Response::text(*c.get<std::string>("who") + " " + c.blueprint() + " " + c.endpoint());
  }, "h");
  // The return type is written out because the body has no return statement, and it would
  // otherwise be deduced as void.
  inner.get("/missing", [](RequestContext&) -> Response { abort(404); });
  inner.get("/boom", [](RequestContext&) -> Response { throw std::runtime_error("boom"); });
  // The inner blueprint is filled before it joins the outer one, and the outer before it joins the
  // app. The prefixes add up, so "/h" is reached at "/o/i/h".
  outer.register_blueprint(inner);
  app.register_blueprint(outer);
  EXPECT_THROW(app.register_blueprint(outer), std::invalid_argument);

  // The three words are the value from the outer hook, the blueprint's dotted name, and that name
  // with the endpoint "h" added.
  Response r = get(app, "/o/i/h");
  EXPECT_EQ(r.body, "outer outer.inner outer.inner.h");
  EXPECT_EQ(r.headers.get("X-A"), "1");
  // Before-hooks run from the application inwards in order of registration. After-hooks run the
  // other way round, from the inner blueprint outwards, the application's last one first.
  EXPECT_EQ(trace, (std::vector<std::string>{"app1", "app2", "outer", "inner", "handler", "after-inner", "after-outer",
                                             "after-app2", "after-app1"}));

  trace.clear();
  Response stopped = get(app, "/o/i/h?stop=1");
  EXPECT_EQ(stopped.status, 401);
  // The reply from the second application hook skips the blueprint hooks and the handler, but
  // every after-hook still runs, those of the blueprints included.
  EXPECT_EQ(trace, (std::vector<std::string>{"app1", "app2", "after-inner", "after-outer", "after-app2", "after-app1"}));

  // Blueprint error handler first, then the application's; after hooks run on error replies.
  EXPECT_EQ(get(app, "/o/i/missing").body, "outer 404");
  app.error_handler(404, [](RequestContext&, const RequestError&) { return Response::text("app 404", 404); });
  // An unknown path belongs to no blueprint, so the outer 404 handler plays no part and the
  // application's handler answers.
  EXPECT_EQ(get(app, "/no/such/page").body, "app 404");
  EXPECT_EQ(get(app, "/no/such/page").headers.get("X-A"), "1");
  // Without a 500 handler an exception from a route still becomes a reply. Once one is registered
  // below, it receives the exception's text as its message.
  Response boom = get(app, "/o/i/boom");
  EXPECT_EQ(boom.status, 500);
  app.error_handler(500, [](RequestContext&, const RequestError& e) { return Response::text("500:" + e.message, 500); });
  EXPECT_EQ(get(app, "/o/i/boom").body, "500:boom");

  auto routes = app.routes();
  // Fatal on a wrong count, because the lines below index into the list. Routes come out in
  // registration order, with the prefixes already applied.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].rule, "/o/i/h");
  EXPECT_EQ(routes[0].blueprint, "outer.inner");
  EXPECT_EQ(routes[2].rule, "/o/i/boom");
}

TEST(Request, QueryFormMultipartAndJson) {
  // Covers a repeated name, a plus sign standing for a space, a percent escape, and a name with no
  // equals sign, which still counts as present. get() returns the first of several values.
  Request q = Request::make("GET", "/x?a=1&a=2&b=x+y%21&c");
  EXPECT_EQ(q.query.get("a"), "1");
  EXPECT_EQ(q.query.get_all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.query.get("b"), "x y!");
  EXPECT_TRUE(q.query.contains("c"));

  // The header name is given in lower case and looked up in upper case, so the lookup must ignore
  // case.
  Request f = Request::make("POST", "/f", "name=J%C3%BCrgen&x=1&x=2", {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(f.form().get("name"), "Jürgen");
  EXPECT_EQ(f.header("CONTENT-TYPE"), "application/x-www-form-urlencoded");

  // The line break before a boundary belongs to the boundary and not to the data. The file part
  // therefore ends at "line2" but keeps the break after "line1".
  std::string mp =
      "--BOUND\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n--BOUND--\r\n";
  Request m = Request::make("POST", "/m", mp, {{"Content-Type", "multipart/form-data; boundary=BOUND"}});
  EXPECT_EQ(m.form().get("title"), "hello");
  // Only the part with a filename counts as a file; "title" has none and goes to the form fields.
  ASSERT_EQ(m.files().size(), 1u);
  EXPECT_EQ(m.files()[0].filename, "a.txt");
  EXPECT_EQ(m.files()[0].data, "line1\r\nline2");
  // The body stops in the middle of a part header. The result is an empty file list, not an
  // exception.
  Request broken = Request::make("POST", "/m", "--BOUND\r\nContent-Disp", {{"Content-Type", "multipart/form-data; boundary=BOUND"}});
  EXPECT_TRUE(broken.files().empty());

  // Malformed text and an empty body both give an empty optional, so callers check for a value
  // instead of catching an error.
  EXPECT_FALSE(Request::make("POST", "/j", "{not json").json().has_value());
  EXPECT_FALSE(Request::make("POST", "/j", "").json().has_value());
  // The charset parameter after the media type must not stop the request from counting as JSON.
  Request j = Request::make("POST", "/j", R"({"b":1,"a":"é"})", {{"Content-Type", "application/json; charset=utf-8"}});
  ASSERT_TRUE(j.json().has_value());
  EXPECT_TRUE(j.is_json());
  EXPECT_EQ(Response::json(*j.json()).body, R"({"b":1,"a":"é"})");  // order kept, UTF-8 unescaped
}

TEST(Files, ContainmentMimeAndTemplates) {
  qv::test::TempDir dir;
  std::filesystem::create_directories(dir.file("root/sub"));
  qv::test::write_file(dir.file("root/sub/a.css"), "body{}");
  qv::test::write_file(dir.file("secret.txt"), "secret");
  // The link lies inside the root but points to a file outside it, so its path text looks harmless
  // and only resolving it reveals the target.
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("root/link.txt"));
  Response ok = Response::from_directory(dir.file("root"), "sub/a.css");
  EXPECT_EQ(ok.body, "body{}");
  EXPECT_EQ(ok.content_type(), "text/css; charset=utf-8");
  EXPECT_EQ(ok.headers.get("Cache-Control"), "no-cache");
  // The refused names include climbing out with "..", an absolute path, the link, and a file that
  // does not exist. Several pass through a directory "nope" that is missing, so ".." after a
  // nonexistent part must not slip past the check.
  for (const char* bad : {"../secret.txt", "sub/../../secret.txt", "/etc/passwd", "link.txt", "nope.css",
                          "nope/../link.txt", "sub/nope/../../link.txt", "nope/../../secret.txt"}) {
    EXPECT_THROW(Response::from_directory(dir.file("root"), bad), HttpError) << bad;
  }

  std::filesystem::create_directories(dir.file("tpl"));
  // Uses an escaped variable, an included file and a section repeated for each list element, where
  // the dot stands for the element itself.
  qv::test::write_file(dir.file("tpl/page.html"), "<h1>{{title}}</h1>{{> footer.html}}{{#items}}[{{.}}]{{/items}}");
  qv::test::write_file(dir.file("tpl/footer.html"), "<p>v{{app_version}}</p>");
  App app;
  app.set_template_folder(dir.file("tpl"));
  // These values are available to every template. The title passed to render() replaces "default",
  // while app_version reaches the included footer from here.
  app.context_processor([](RequestContext&) { return qv::Json{{"app_version", "1.2"}, {"title", "default"}}; });
  app.get("/p", [](RequestContext& c) { return c.render("page.html", {{"title", "<b>"}, {"items", {1, 2}}}); });
  // The file does exist one level above the template folder, so the 500 comes from refusing the
  // name, not from a missing file.
  app.get("/missing", [](RequestContext& c) { return c.render("../secret.txt"); });
  Response page = get(app, "/p");
  EXPECT_EQ(page.body, "<h1>&lt;b&gt;</h1><p>v1.2</p>[1][2]");
  EXPECT_EQ(get(app, "/missing").status, 500);
}

TEST(Session, SignedCookieFlashAndReissueOnlyOnChange) {
  App app;
  app.set_secret_key("key-one");
  app.get("/set", [](RequestContext& c) {
    c.session().set("user", "ann");
    c.flash("saved", "info");
    return Response::text("ok");
  });
  // Reading the flashed messages also removes them from the session, which changes it and leads to
  // a new cookie.
  app.get("/read", [](RequestContext& c) {
    std::string out = c.session().get("user", "none").get<std::string>();
    for (const auto& [cat, msg] : c.flashed_messages()) out += "|" + cat + ":" + msg;
    return Response::text(out);
  });
  app.get("/same", [](RequestContext& c) {
    c.session().set("user", "ann");  // unchanged value
    return Response::text("same");
  });

  Response set = get(app, "/set");
  std::string cookie = set.headers.get("Set-Cookie");
  ASSERT_FALSE(cookie.empty());
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  std::string value = cookie.substr(0, cookie.find(';'));  // "session=..."

  // The session travels in the cookie, so the test plays the browser and sends the name and value
  // back by hand.
  Response first = get(app, "/read", {{"Cookie", value}});
  EXPECT_EQ(first.body, "ann|info:saved");
  std::string after_flash = first.headers.get("Set-Cookie");
  ASSERT_FALSE(after_flash.empty());  // the flash was taken: the session changed
  std::string value2 = after_flash.substr(0, after_flash.find(';'));
  Response second = get(app, "/read", {{"Cookie", value2}});
  EXPECT_EQ(second.body, "ann");
  // A request that only reads leaves the session unchanged, and so does setting an equal value;
  // neither sends a new cookie.
  EXPECT_FALSE(second.headers.contains("Set-Cookie"));
  EXPECT_FALSE(get(app, "/same", {{"Cookie", value2}}).headers.contains("Set-Cookie"));

  // Tampered payload or a cookie signed with another key: an empty session.
  std::string tampered = value2;
  // Index 10 lies beyond the 8 characters of "session=", so the change hits the value itself. The
  // choice between A and B makes sure the character really differs.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // "none" is the default given to get() in the handler, so it stands for a session without a
  // user; the request itself is still answered normally.
  EXPECT_EQ(get(app, "/read", {{"Cookie", tampered}}).body, "none");
  App other;
  other.set_secret_key("key-two");
  other.get("/set", [](RequestContext& c) {
    c.session().set("user", "mallory");
    return Response::text("ok");
  });
  std::string foreign = get(other, "/set").headers.get("Set-Cookie");
  EXPECT_EQ(get(app, "/read", {{"Cookie", foreign.substr(0, foreign.find(';'))}}).body, "none");

  Request tls = Request::make("GET", "/set");
  tls.is_tls = true;
  EXPECT_NE(app.handle(tls).headers.get("Set-Cookie").find("; Secure"), std::string::npos);
}

// The first requests on several io threads ask for the snapshot at once; none may get an empty
// or outdated one while another thread is still building it.
TEST(Snapshot, ConcurrentFirstReadersAllSeeTheBuiltSnapshot) {
  // Each round uses a new App, since the first build of a snapshot happens once per app and the
  // race has to be set up again.
  constexpr int kThreads = 4;
  for (int round = 0; round < 50; ++round) {
    App app;
    for (int i = 0; i < 100; ++i) app.get("/r" + std::to_string(i) + "/<int:n>", says("x"));
    // Serves as a starting gate: each thread counts it down and then spins until it reaches zero,
    // so all of them ask for the snapshot at nearly the same moment.
    std::atomic<int> waiting{kThreads};
    std::atomic<int> empty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        auto s = app.snapshot();
        // A null pointer and a snapshot with fewer than 100 routes both count as failures. The
        // threads only count; the assertion is made after the join, because a fatal one in here
        // would leave just this lambda.
        if (!s || s->routes.size() != 100) ++empty;
      });
    }
    // The threads use this round's locals by reference, so they must be joined before the round
    // ends.
    for (auto& th : threads) th.join();
    ASSERT_EQ(empty.load(), 0) << "round " << round;
  }
}
