// The one way routes are registered: guards in their order, the dependencies, the error wrapping.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/app.hpp"
#include "http/route_helpers.hpp"
#include "support/log_capture.hpp"

using namespace qv;
using namespace qv::http;

namespace {

// Guards and handlers write to the same trace, so its order is the order in which they ran.
struct Deps {
  std::vector<std::string> trace;
};

// A guard that notes its name and lets the request through, or refuses with 403 <name>.
Guard noting(std::shared_ptr<Deps> d, std::string name, bool refuse = false) {
  // The outer lambda takes the next handler and returns one that wraps it. Both hold the shared
  // pointer by copy, so the trace lives as long as the route does.
  return [d, name, refuse](Handler h) -> Handler {
    return [d, name, refuse, h = std::move(h)](RequestContext& ctx) {
      // Noted before the refusal, so a refusing guard appears in the trace while whatever it wraps
      // does not.
      d->trace.push_back(name);
      if (refuse) return Response::text(name, 403);
      return h(ctx);
    };
  };
}

Response call(App& app, const std::string& method, const std::string& target) {
  return app.handle(Request::make(method, target, {}, {}));
}

Json body_of(const Response& r) { return Json::parse(r.body); }

// Derives from std::invalid_argument, not std::runtime_error, so a rule for this type leaves the
// "boom" errors thrown below alone.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace

TEST(RouteTable, GuardsRunOutermostFirstThenTheHandlerAndAGuardsReplyEndsTheRequest) {
  App app;
  auto d = std::make_shared<Deps>();
  Blueprint bp("t");
  RouteTable<Deps> t(bp, d);
  const Guards both{noting(d, "outer"), noting(d, "inner")};
  t.get("/ok", "ok", both, [](Deps& deps, RequestContext&) {
    deps.trace.push_back("handler");
    return Response::text("done");
  });
  // Here the outer guard refuses: it returns 403 without calling the handler it wraps, so neither
  // "inner" nor "handler" may reach the trace.
  t.get("/refused", "refused", {noting(d, "outer", true), noting(d, "inner")},
        [](Deps& deps, RequestContext&) {
          deps.trace.push_back("handler");
          return Response::text("done");
        });
  app.register_blueprint(bp);

  EXPECT_EQ(call(app, "GET", "/ok").body, "done");
  EXPECT_EQ(d->trace, (std::vector<std::string>{"outer", "inner", "handler"}));
  d->trace.clear();
  Response r = call(app, "GET", "/refused");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(d->trace, (std::vector<std::string>{"outer"}));
}

// The four guards only note their names, so the trace shows which of them a set of options selects
// and in what order. The last member is a predicate that returns true to refuse; it reads `admin`
// by reference, which lets the test change the answer after the routes are registered.
TEST(RouteTable, TheAdministratorStackIsLoginVersionErrorsCsrfThenTheRefusalUnderItsKey) {
  auto d = std::make_shared<Deps>();
  bool admin = false;
  RouteGuards g{noting(d, "login"), noting(d, "version"), noting(d, "errors"), noting(d, "csrf"),
                [&admin](RequestContext&) { return !admin; }};
  App app;
  Blueprint bp("t");
  RouteTable<Deps> t(bp, d);
  auto hello = [](RequestContext&) { return Response::text("hello"); };
  // Turning versioned off drops "version", csrf adds "csrf", and refusal_key names the JSON field
  // that carries the refusal text. Route /b takes the defaults, which keep "version" and leave
  // "csrf" out.
  t.get("/a", "a", g.admin({.versioned = false, .csrf = true, .refusal_key = "message"}), hello);
  t.get("/b", "b", g.admin(), hello);
  app.register_blueprint(bp);

  Response refused = call(app, "GET", "/a");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused), (Json{{"success", false}, {"message", "Недостаточно прав"}}));
  // The administrator check comes last: the request is refused, yet all the guards selected for
  // the route have already run.
  EXPECT_EQ(d->trace, (std::vector<std::string>{"login", "errors", "csrf"}));
  d->trace.clear();
  admin = true;
  EXPECT_EQ(call(app, "GET", "/b").body, "hello");
  EXPECT_EQ(d->trace, (std::vector<std::string>{"login", "version", "errors"}));
}

TEST(RouteTable, ErrorsAreLoggedAfterThePrefixAndAnsweredAsTheRouteSays) {
  test::LogCapture logs;
  App app;
  Blueprint bp("t");
  RouteTable<Deps> t(bp, std::make_shared<Deps>(), Logger("test.routes"));
  // Throws TypeError for kind=type and otherwise a runtime_error holding the kind, so each "boom"
  // text can be traced to one request.
  auto fails = [](RequestContext& ctx) -> Response {
    const std::string kind = ctx.request().query.get("kind");
    if (kind == "type") throw TypeError("wrong type");
    throw std::runtime_error("boom " + kind);
  };
  // A plain string as the last argument is a log prefix; the error is logged after it and answered
  // with 500.
  t.get("/logged", "logged", {}, fails, "Ошибка при чтении: ");
  t.get("/quiet", "quiet", {}, fails, answer_400());
  // The prefix still governs the log while the function builds the reply, whose status stays 200
  // because Response::json is given none.
  t.get("/own", "own", {}, fails, OnError("Своя ошибка: ", [](RequestContext&, const std::exception& e) {
          return Response::json(Json{{"success", false}, {"message", std::string("Ошибка: ") + e.what()}});
        }));
  // Expected errors are tried first: kind=type gives 422 and no log line, while kind=d falls
  // through to the logged 500.
  t.get("/expected", "expected", {}, fails, OnError("Ожидаемая: ").expecting(failure_for<TypeError>(422)));
  // With no OnError around it, an error that is not a TypeError leaves the route.
  t.get("/passed", "passed", {}, fails, expecting(failure_for<TypeError>(422)));
  app.register_blueprint(bp);

  struct Case {
    std::string target;
    int status;
    Json body;  // null: not JSON
    std::string logged;  // empty: nothing logged for it
  };
  const std::vector<Case> cases = {
      {"/logged?kind=a", 500, Json{{"success", false}, {"error", "boom a"}}, "Ошибка при чтении: boom a"},
      {"/quiet?kind=b", 400, Json{{"success", false}, {"error", "boom b"}}, ""},
      {"/own?kind=c", 200, Json{{"success", false}, {"message", "Ошибка: boom c"}}, "Своя ошибка: boom c"},
      {"/expected?kind=type", 422, Json{{"success", false}, {"error", "wrong type"}}, ""},
      {"/expected?kind=d", 500, Json{{"success", false}, {"error", "boom d"}}, "Ожидаемая: boom d"},
      {"/passed?kind=type", 422, Json{{"success", false}, {"error", "wrong type"}}, ""},
  };
  for (const auto& c : cases) {
    Response r = call(app, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(body_of(r), c.body) << c.target;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.target << "\n" << logs.text();
    }
  }
  // Checked after the whole loop, since a quiet or expected error must not be logged under any
  // prefix.
  EXPECT_FALSE(logs.contains("boom b"));
  EXPECT_FALSE(logs.contains("wrong type"));
  // Not caught by the route: the application's error handling answers.
  Response passed = call(app, "GET", "/passed?kind=e");
  EXPECT_EQ(passed.status, 500);
  // The application's own reply must not show the exception text to the client.
  EXPECT_EQ(passed.body.find("boom e"), std::string::npos) << passed.body;
}

TEST(RouteTable, DependenciesFromASourceAnswerMissingUntilThereAreSome) {
  std::shared_ptr<Deps> current;
  App app;
  Blueprint bp("t");
  // The table gets a function instead of a pointer, so routes can be registered while the
  // dependencies are still null; the second function builds the reply for that state.
  RouteTable<Deps> t(
      bp, [&current] { return current; }, [](RequestContext&) { return json_failure("not ready", 503); });
  t.post("/run", "run", {}, [](Deps& d, RequestContext&) {
    d.trace.push_back("ran");
    return json_success();
  });
  app.register_blueprint(bp);

  Response early = call(app, "POST", "/run");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(body_of(early), (Json{{"success", false}, {"error", "not ready"}}));
  // Set after registration and after one refused request. The next call succeeds, so the source
  // must be asked again per request and its first null not kept.
  current = std::make_shared<Deps>();
  EXPECT_EQ(call(app, "POST", "/run").status, 200);
  EXPECT_EQ(current->trace, (std::vector<std::string>{"ran"}));
}

// The table has no logger here. A route that logs nothing is accepted, but one with a log prefix
// is rejected by get itself, at registration, before any request could fail unlogged.
TEST(RouteTable, ALoggedRouteNeedsATableWithALogger) {
  Blueprint bp("t");
  RouteTable<Deps> t(bp, std::make_shared<Deps>());
  auto h = [](RequestContext&) { return Response::text("x"); };
  EXPECT_NO_THROW(t.get("/quiet", "quiet", {}, h, answer_400()));
  EXPECT_THROW(t.get("/logged", "logged", {}, h, "Ошибка: "), std::logic_error);
}
