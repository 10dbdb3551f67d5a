// The request guards through real HTTP on the real framework, with the admin session's row in
// a real MariaDB `sessions` table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database_manager.hpp"
#include "db/mysql_async_driver.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/request_guards.hpp"
#include "http/context.hpp"
#include "http/session.hpp"
#include "kernel/clock.hpp"
#include "kernel/time_util.hpp"
#include "host/served_app.hpp"
#include "support/test_env.hpp"
#include "identity/admin_session.hpp"

namespace qv::identity {
namespace {

using http::RequestContext;
using http::Response;

// Sends real HTTP requests to routes wrapped in the guards and checks the status and body that
// come back. The guards reach their configuration, session rows and token manager through a host
// object that the fixture registers on the app, so a test changes the outcome by changing that
// host between requests. Session cookies are signed by the tests themselves with this key, which
// must be the one the app is given. Only the session row test opens a database; in the others the
// host has none and reports no session as active.
const std::string kSecret = "guard-test-secret";

// The default applies only when the lookup finds no variable.
std::string env_value(const char* name, const char* def) {
  auto v = test::env(name);
  return v ? *v : std::string(def);
}

// The database name may be empty, which the row test uses to connect before its own database
// exists. A port variable that is not a number makes std::stoi throw.
Json mysql_config(const std::string& database) {
  return Json{{"driver", "mysql"},
              {"host", env_value("QV_TEST_MYSQL_HOST", "127.0.0.1")},
              {"port", std::stoi(env_value("QV_TEST_MYSQL_PORT", "3306"))},
              {"username", env_value("QV_TEST_MYSQL_USER", "root")},
              {"password", env_value("QV_TEST_MYSQL_PASSWORD", "")},
              {"database", database}};
}

// The guard host of these tests: a configuration map, a real database and a JWT manager.
class TestHost : public GuardHost {
 public:
  // Read afresh on each lookup, so a test can assign a new map between two requests without
  // rebuilding the app. While it is empty, each lookup gives the caller's default.
  Json config = Json::object();
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<JWTAuthManager> jwt;

  // Follows a dotted key one segment at a time. For "app.setup_completed" the first dot is at 3,
  // so the part is "app" and the walk enters that object; the next search starts at 4, finds no
  // dot, and the value under "setup_completed" is returned.
  Json live_config(std::string_view key, const Json& def) const override {
    // A pointer, because the walk has to move to a child on each step, which a reference could not
    // do.
    const Json* node = &config;
    std::string k(key);
    std::size_t start = 0;
    while (true) {
      auto dot = k.find('.', start);
      std::string part = k.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // Tested before the child is read, so an absent segment or a plain value in the middle of
      // the path ends in the default.
      if (!node->is_object() || !node->contains(part)) return def;
      node = &(*node)[part];
      if (dot == std::string::npos) return *node;
      start = dot + 1;
    }
  }
  // A null `db` makes the answer false without a query, so login_required refuses ordinary paths
  // in tests that set no database.
  bool admin_session_active(const std::string& id) override {
    return db && admin_session_row_active(*db, id, utc_now());
  }
  std::shared_ptr<JWTAuthManager> jwt_manager() const override { return jwt; }
};

// Stands behind the guards as the protected handler: reaching it gives 200. It echoes the
// "auth_context" a guard left on the request, which lets a test see what the guard passed on.
Response ok(RequestContext& ctx) {
  Json body = {{"ok", true}};
  if (auto* a = ctx.get<Json>("auth_context")) body["auth_context"] = *a;
  return Response::json(body);
}

// GoogleTest builds a new fixture for each test, so changes to the host, such as dropping the
// token manager, do not reach the next test.
class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<TestHost>();
    // Tokens are signed with their own key, separate from the one for session cookies.
    host_->jwt = std::make_shared<JWTAuthManager>(Json{{"secret_key", "jwt-key"}});
    app_ = std::make_shared<http::App>();
    app_->set_secret_key(kSecret);
    // The cast stores the host as a GuardHost pointer, the interface type, and not as a TestHost
    // pointer. The app gets a raw pointer and does not keep the host alive; the fixture does.
    app_->set_attribute(kWebserverInstanceKey, static_cast<GuardHost*>(host_.get()));

    app_->get("/api/v1/admin/things", login_required(ok));
    app_->get("/admin/users", login_required(ok));
    app_->post("/api/admin/create", login_required(ok));
    // The permission comes from the path, so the guard is built inside the handler for each
    // request and called at once. One route thus serves all the rows of the matrix.
    app_->route("/api/v1/admin/perm/<perm>", {"GET"}, [](RequestContext& ctx) {
      return permission_required(ctx.param("perm"), ok)(ctx);
    });
    app_->get("/api/v1/admin/any", permission_required_any({"service_view", "db_view"}, ok));
    app_->route("/api/v1/admin/write", {"GET", "POST", "DELETE"}, csrf_protect(ok));
    app_->get("/api/v1/auth/me", require_jwt_audience("public", ok));
    app_->get("/api/v1/admin/token", require_jwt_audience("admin", ok));
    // The lambda leaves only by throwing, so without the written return type it would be deduced
    // as void and could not stand as a handler. A kind other than "body" or "value" reaches the
    // runtime_error.
    app_->route("/api/v1/admin/raise/<kind>", {"GET"}, handle_api_errors([](RequestContext& ctx) -> Response {
                  std::string k = ctx.param("kind");
                  if (k == "body") throw RequestValidationError("field 'name' required");
                  if (k == "value") throw std::invalid_argument("bad");
                  throw std::runtime_error("boom");
                }));
    // Created last, when the routes, the key and the host attribute are all in place.
    served_ = std::make_unique<hosttest::ServedApp>(app_);
  }

  // Takes the headers by value and adds the cookie to that copy, so a row's own headers, such as a
  // CSRF token, travel with the session. Since the test signs the record itself, it can present
  // any session content without a login.
  http::HeaderList with_session(const Json& data, http::HeaderList h = {}) {
    h.emplace_back("Cookie", "session=" + http::sign_session(data, kSecret));
    return h;
  }
  static Json body_of(const http::ClientResponse& r) { return Json::parse(r.body); }

  // Members are destroyed in reverse order, so the server goes first, then the app, and the host
  // whose raw pointer the app holds goes last. Keep this order.
  std::shared_ptr<TestHost> host_;
  std::shared_ptr<http::App> app_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

// The path decides the form of the refusal: an API path answers with a JSON envelope, a page path
// with a redirect to the login page.
TEST_F(GuardsTest, NoSessionGives401EnvelopeOnApiAndLoginRedirectOnPages) {
  auto r = served_->call("GET", "/api/v1/admin/things");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body,
            R"({"success":false,"data":{},"meta":{},"errors":[{"code":"unauthorized","message":"Authentication required"}]})");

  // The whole target, query included, must come back inside `next`. Its "?", "=" and "&" are
  // percent-encoded; a bare "&" would end `next` early and make x=1 a parameter of /login.
  auto p = served_->call("GET", "/admin/users?tab=roles&x=1");
  EXPECT_EQ(p.status, 302);
  EXPECT_EQ(std::string(p.header("Location").value_or("")), "/login?next=%2Fadmin%2Fusers%3Ftab%3Droles%26x%3D1");

  // Authenticated alone is not enough: the record must name a live sessions row.
  auto s = served_->call("GET", "/api/v1/admin/things", with_session({{"authenticated", true}}));
  EXPECT_EQ(s.status, 401);
}

// No session is sent in either call, so the configuration alone decides. The second call runs on
// the same server, which shows that the flag is read per request and not kept from startup.
TEST_F(GuardsTest, SetupPathsOpenOnlyUntilSetupIsComplete) {
  host_->config = {{"app", {{"setup_completed", false}}}};
  EXPECT_EQ(served_->call("POST", "/api/admin/create").status, 200);
  host_->config = {{"app", {{"setup_completed", true}}}};
  EXPECT_EQ(served_->call("POST", "/api/admin/create").status, 401);
}

TEST_F(GuardsTest, SessionRowDecidesSignedIn) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  // The random suffix keeps runs that share a server apart, and being hexadecimal it can be joined
  // into the SQL unquoted.
  std::string dbname = "qv_guards_" + RandomSource::secure()->hex(5);
  db::MySQLAsyncDriver admin(mysql_config(""));
  ASSERT_TRUE(admin.execute("CREATE DATABASE " + dbname).value("success", false));
  // Drops the database on each way out of the test, including the early return of a failed ASSERT.
  // It is declared after `admin`, so it is destroyed before the connection it refers to.
  struct Drop {
    db::MySQLAsyncDriver& a;
    std::string n;
    ~Drop() { a.execute("DROP DATABASE IF EXISTS " + n); }
  } drop{admin, dbname};
  host_->db = std::make_shared<db::DatabaseManager>(mysql_config(dbname));
  ASSERT_TRUE(host_->db->connect().value("success", false));
  // Schema changes are allowed just for CREATE TABLE; the flag is switched off again before the
  // rows are written.
  db::RawQueryOptions o{.system_internal = true, .allow_schema_changes = true};
  ASSERT_TRUE(host_->db
                  ->raw_query("CREATE TABLE sessions (id INT AUTO_INCREMENT PRIMARY KEY, user_id INT NOT NULL, "
                              "session_id VARCHAR(64) UNIQUE NOT NULL, expires_at DATETIME NOT NULL, "
                              "is_active BOOLEAN DEFAULT TRUE)",
                              {}, o)
                  .value("success", false));
  // Taken once so that all three expiry times share a base, and written as UTC because the host
  // compares the rows with utc_now().
  auto now = utc_now();
  auto text = [](UtcTime t) { return format_utc(t, "%Y-%m-%d %H:%M:%S"); };
  o.allow_schema_changes = false;
  // Each refused row breaks one condition only: 'ended' has an hour left but is inactive, and
  // 'old' is active but ran out a minute ago. A check that dropped either condition would let one
  // of them in.
  host_->db->raw_query("INSERT INTO sessions (user_id, session_id, expires_at, is_active) VALUES "
                       "(1, 'live', %s, 1), (1, 'ended', %s, 0), (1, 'old', %s, 1)",
                       {text(now + std::chrono::hours(1)), text(now + std::chrono::hours(1)),
                        text(now - std::chrono::minutes(1))},
                       o);

  struct Case {
    std::string id;
    int status;
  };
  // The cookie is properly signed and marked authenticated in all four cases, so the differing
  // status can come only from the row that `_id` names.
  for (const Case& c : std::vector<Case>{{"live", 200}, {"ended", 401}, {"old", 401}, {"missing", 401}}) {
    auto r = served_->call("GET", "/api/v1/admin/things", with_session({{"authenticated", true}, {"_id", c.id}}));
    EXPECT_EQ(r.status, c.status) << c.id;
  }
  // Deactivating the row signs the browser out on its next request.
  host_->db->raw_query("UPDATE sessions SET is_active = 0 WHERE session_id = 'live'", {}, o);
  // The same session record got 200 in the loop above; the answer is 302 and not 401 because this
  // is a page path.
  EXPECT_EQ(served_->call("GET", "/admin/users", with_session({{"authenticated", true}, {"_id", "live"}})).status, 302);
}

// These sessions carry no authenticated flag and the route has no login guard, so the matrix shows
// the permission guard by itself. It decides by is_admin and the role map; an administrator passes
// even for a permission name that does not exist.
TEST_F(GuardsTest, PermissionMatrix) {
  struct Case {
    Json session;
    std::string perm;
    int status;
  };
  std::vector<Case> cases = {
      {{{"is_admin", true}}, "no_such_permission", 200},
      {{{"user_role", "auditor"}}, "db_view", 200},
      {{{"user_role", "auditor"}}, "service_view", 403},
      {{{"user_role", "admin"}}, "user_create", 403},
      {{{"user_role", "admin"}}, "config_edit", 200},
      {Json::object(), "service_view", 200},  // no role: operator
      {Json::object(), "config_edit", 403},
      {{{"user_role", "custom"}, {"permissions", {"*"}}}, "service_view", 403},  // the stored list plays no part
  };
  for (const auto& c : cases) {
    auto r = served_->call("GET", "/api/v1/admin/perm/" + c.perm, with_session(c.session));
    EXPECT_EQ(r.status, c.status) << c.session.dump() << " " << c.perm;
  }
  auto r = served_->call("GET", "/api/v1/admin/perm/service_view", with_session({{"user_role", "auditor"}}));
  EXPECT_EQ(body_of(r)["errors"][0],
            (Json{{"code", "forbidden"},
                  {"message", "Недостаточно прав"},
                  {"details", {{"required_permission", "service_view"}, {"user_role", "auditor"}}}}));
  // An unknown role is not treated like an absent one. Without a role the operator entry applies,
  // which holds both service_view and db_view, whereas "nobody" gets neither.
  auto any = served_->call("GET", "/api/v1/admin/any", with_session({{"user_role", "nobody"}}));
  EXPECT_EQ(any.status, 403);
  EXPECT_EQ(body_of(any)["errors"][0]["details"],
            (Json{{"required_permissions", {"service_view", "db_view"}}, {"user_role", "nobody"}}));
  // One match is enough: the auditor has db_view but not service_view.
  EXPECT_EQ(served_->call("GET", "/api/v1/admin/any", with_session({{"user_role", "auditor"}})).status, 200);
}

// The rows fix the order of the checks: the session's token first, then the header, then the
// comparison. An empty string counts as absent on both sides, so an empty header against an empty
// session token is refused instead of matching. GET needs no token, and the header name matches in
// any letter case.
TEST_F(GuardsTest, CsrfMatrix) {
  struct Case {
    std::string method;
    Json session;
    http::HeaderList headers;
    int status;
    std::string message;
  };
  const Json with_token = {{"csrf_token", "tok-1"}};
  std::vector<Case> cases = {
      {"GET", Json::object(), {}, 200, ""},
      {"POST", with_token, {}, 403, "Требуется заголовок X-CSRF-Token"},
      {"POST", with_token, {{"X-CSRF-Token", "wrong"}}, 403, "Неверный CSRF token"},
      {"POST", with_token, {{"X-CSRF-Token", ""}}, 403, "Требуется заголовок X-CSRF-Token"},
      {"POST", {{"csrf_token", ""}}, {{"X-CSRF-Token", ""}}, 403, "CSRF token отсутствует в сессии"},
      {"POST", Json::object(), {{"X-CSRF-Token", "tok-1"}}, 403, "CSRF token отсутствует в сессии"},
      {"POST", with_token, {{"X-CSRF-Token", "tok-1"}}, 200, ""},
      {"POST", with_token, {{"x-csrf-token", "tok-1"}}, 200, ""},
      {"DELETE", with_token, {{"X-Csrf-Token", "tok-1"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = served_->call(c.method, "/api/v1/admin/write", with_session(c.session, c.headers));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.session.dump();
    // Only refusals carry an error entry; the body of a passing request comes from the ok handler
    // and has no "errors" to index.
    if (c.status == 403) {
      EXPECT_EQ(body_of(r)["errors"][0]["code"], "csrf_failed");
      EXPECT_EQ(body_of(r)["errors"][0]["message"], c.message);
    }
  }
}

// The two audiences are not mirror images. The public route wants "public" exactly and refuses a
// token without an audience, while the admin route refuses "public" but accepts a missing audience
// or "partner". A wrong audience gives 403; a missing, expired, wrongly typed or badly signed
// token gives 401.
TEST_F(GuardsTest, JwtAudienceMatrix) {
  JWTAuthManager& jwt = *host_->jwt;
  // Differs from the host's manager in its key alone, so its token can fail only on the signature.
  JWTAuthManager other(Json{{"secret_key", "another-key"}});
  // Builds a valid access token body without an audience, then lets `extra` overwrite or add
  // claims, so each row names just what it changes. The default expiry lies in the year 2100; a
  // row with exp 2 is long expired.
  auto claims = [&](Json extra) {
    Json c = {{"sub", "7"}, {"username", "ann"}, {"type", "access"}, {"iss", "quillvane"},
              {"iat", 1}, {"exp", 4102444800LL}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  };
  auto bearer = [](const std::string& t) { return http::HeaderList{{"Authorization", "Bearer " + t}}; };
  struct Case {
    std::string path;
    http::HeaderList headers;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"/api/v1/auth/me", bearer(jwt.generate_access_token(7, "ann", false, "", {}, "public")), 200, ""},
      {"/api/v1/auth/me", bearer(jwt.generate_access_token(7, "ann", false, "", {}, "admin")), 403,
       "Admin token not allowed"},
      {"/api/v1/auth/me", bearer(jwt.encode(claims(Json::object()))), 403, "Invalid token audience"},
      {"/api/v1/auth/me", bearer(jwt.generate_refresh_token(7, "ann", "public")), 401, "Invalid token type"},
      {"/api/v1/auth/me", {{"Authorization", "bearer " + jwt.generate_access_token(7, "ann")}}, 401,
       "Требуется Bearer token"},
      {"/api/v1/auth/me", {}, 401, "Требуется Bearer token"},
      {"/api/v1/auth/me", bearer(jwt.encode(claims({{"aud", "public"}, {"exp", 2}}))), 401, "Token has expired"},
      {"/api/v1/admin/token", bearer(jwt.generate_access_token(7, "ann")), 200, ""},
      {"/api/v1/admin/token", bearer(jwt.encode(claims(Json::object()))), 200, ""},
      {"/api/v1/admin/token", bearer(jwt.encode(claims({{"aud", "partner"}}))), 200, ""},
      {"/api/v1/admin/token", bearer(jwt.generate_access_token(7, "ann", false, "", {}, "public")), 403,
       "Public token not allowed"},
      {"/api/v1/admin/token", bearer(jwt.encode(claims({{"iss", "someone"}}))), 401, "Invalid token: Invalid issuer"},
      {"/api/v1/admin/token", bearer(jwt.encode(claims({{"type", "id"}}))), 401, "Invalid token type"},
      {"/api/v1/admin/token", bearer(other.generate_access_token(7, "ann")), 401,
       "Invalid token: Signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = served_->call("GET", c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.message;
    if (c.status != 200) {
      EXPECT_EQ(body_of(r)["errors"][0]["message"], c.message) << c.path;
    }
  }
  // The subject goes into the token as an identifier and must come out as the number 7, not as
  // text.
  auto r = served_->call("GET", "/api/v1/auth/me", bearer(jwt.generate_access_token(7, "ann", false, "", {}, "public")));
  Json ctx = body_of(r)["auth_context"];
  EXPECT_EQ(ctx["type"], "jwt");
  EXPECT_EQ(ctx["user_id"], 7);
  EXPECT_EQ(ctx["username"], "ann");
  EXPECT_EQ(ctx["aud"], "public");

  // A revoked token is refused; without an auth manager the guard answers 503.
  std::string t = jwt.generate_access_token(7, "ann");
  // Revoked on the very manager the guard asks. An equal call to generate_access_token passed the
  // admin route in the table above, so the refusal is due to the revocation.
  jwt.revoke_token(t);
  EXPECT_EQ(body_of(served_->call("GET", "/api/v1/admin/token", bearer(t)))["errors"][0]["message"],
            "Token has been revoked");
  // The `jwt` reference must not be used after this point, since the fixture gives up its manager
  // here. The token text in `t` is a separate string and can still be sent.
  host_->jwt.reset();
  auto na = served_->call("GET", "/api/v1/admin/token", bearer(t));
  EXPECT_EQ(na.status, 503);
  EXPECT_EQ(body_of(na)["errors"][0]["code"], "service_unavailable");
}

// A validation error gets a prefix before its text, an invalid_argument keeps its text as it is,
// and both answer 400. Any other kind in this route raises a runtime_error, which becomes 500 with
// the exception's own message.
TEST_F(GuardsTest, ApiErrorsAreMappedByKind) {
  struct Case {
    std::string kind;
    int status;
    std::string code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"body", 400, "validation_error", "Ошибка валидации: field 'name' required"},
                                        {"value", 400, "value_error", "bad"},
                                        {"other", 500, "internal_error", "boom"}}) {
    auto r = served_->call("GET", "/api/v1/admin/raise/" + c.kind);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r)["errors"][0]["code"], c.code);
    EXPECT_EQ(body_of(r)["errors"][0]["message"], c.message);
  }
}

}  // namespace
}  // namespace qv::identity
