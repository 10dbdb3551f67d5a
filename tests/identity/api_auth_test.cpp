// The admin authentication API of the real web host (in-process, MariaDB, cookie jar, moved
// clock): tokens, TOTP setup and its QR image, login history and statistics, sign-out by
// revocation and by an administrator ending the session.
#include <gtest/gtest.h>

#include <string>

#include "http/context.hpp"
#include "kernel/process_runner.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/request_guards.hpp"
#include "identity/unified_auth_manager.hpp"
#include "identity/user_management_service.hpp"
#include "kernel/base64.hpp"
#include "web_host_fixture.hpp"

namespace qv::identity {
namespace {

using identitytest::Browser;
using identitytest::kPassword;
using identitytest::kTotpSecret;
using std::chrono::seconds;

// Sends requests to the admin authentication endpoints of an in-process web host and compares the
// replies with the database rows, the captured log and the host's own JWT manager. The fixture
// adds one route behind the "admin" audience guard that echoes what the guard learned from a
// token, so a test gets a token from an endpoint and then sees what it opens. Browser sessions and
// bearer tokens are checked side by side, since revoking also ends the session. Time moves through
// the fixture's clock, and tests advance it where two tokens must differ.
const std::string kApi = "/api/v1/admin/auth";
const std::string kJwtRoute = "/api/v1/admin/test/jwt";

class ApiAuthTest : public identitytest::WebHostTest {
 protected:
  // The base SetUp has to run first: it makes the host that web_ points to, and the route below is
  // added to that host.
  void SetUp() override {
    identitytest::WebHostTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it is asked
    // for here before web_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The handler dereferences "auth_context" without a check: it relies on the guard having
    // stored it before the handler is called.
    web_->app().get(kJwtRoute, require_jwt_audience("admin", [](http::RequestContext& ctx) {
                      return http::Response::json(*ctx.get<Json>("auth_context"));
                    }));
  }
  static Json body(const http::ClientResponse& r) { return Json::parse(r.body); }
  // A new Browser for each call has no session cookie, so the status depends on the token alone.
  http::ClientResponse with_token(const std::string& token) {
    return Browser(*served_).call("GET", kJwtRoute, nullptr, {{"Authorization", "Bearer " + token}});
  }
  // The manager of the running host, not a copy: tokens made here carry its key, and what an
  // endpoint revokes is seen here too.
  JWTAuthManager& jwt() { return *web_->services().unified_auth_manager->jwt_manager; }
  // Reads the columns straight from the table, past the API. The user must exist, because the
  // first row is taken unchecked.
  Json mfa_columns(const std::string& name) {
    return db_->rows("SELECT mfa_enabled, mfa_secret FROM users WHERE username = %s", {name})[0];
  }
};

TEST_F(ApiAuthTest, TokensOpenBearerRoutes) {
  Browser script(*served_);
  auto r = script.call("POST", kApi + "/token", Json{{"username", "admin"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json pair = body(r);
  EXPECT_EQ(pair["success"], true);
  EXPECT_EQ(pair["token_type"], "Bearer");
  EXPECT_EQ(pair["expires_in"], 3600);
  auto opened = with_token(pair["access_token"]);
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(body(opened)["username"], "admin");
  EXPECT_EQ(body(opened)["payload"]["role"], "super_admin");
  // The login page test expects the same 50 permissions in the administrator's session, so a
  // change of the permission list touches both tests.
  EXPECT_EQ(body(opened)["payload"]["permissions"].size(), 50u);

  // Signed by the host itself, so the token is valid and just its audience is wrong: 403, where a
  // token that fails the check gives 401.
  auto public_token = with_token(jwt().generate_access_token(1, "admin", true, "", {}, AUD_PUBLIC));
  EXPECT_EQ(public_token.status, 403);
  EXPECT_EQ(body(public_token)["errors"][0]["message"], "Public token not allowed");
  // A refresh token has a good signature and the right audience here; its type claim is what keeps
  // it from opening a route.
  auto refresh_as_access = with_token(pair["refresh_token"]);
  EXPECT_EQ(refresh_as_access.status, 401);
  EXPECT_EQ(body(refresh_as_access)["errors"][0]["message"], "Invalid token type");

  // Refresh keeps the refresh token's audience.
  clock_->advance(seconds(5));
  auto refreshed = script.call("POST", kApi + "/token/refresh", Json{{"refresh_token", pair["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(body(refreshed)["token_type"], "Bearer");
  EXPECT_EQ(with_token(body(refreshed)["access_token"]).status, 200);
  // Refreshing a public token gives an access token that the admin route still answers with 403,
  // so a refresh cannot turn public into admin.
  auto public_refresh = jwt().generate_refresh_token(1, "admin", AUD_PUBLIC);
  auto from_public = script.call("POST", kApi + "/token/refresh", Json{{"refresh_token", public_refresh}});
  EXPECT_EQ(with_token(body(from_public)["access_token"]).status, 403);
  // One text that is no token and one real token of the wrong type: both get the same reply, which
  // does not tell the caller the reason.
  for (const Json& bad : {Json{{"refresh_token", "x.y.z"}}, Json{{"refresh_token", pair["access_token"]}}}) {
    auto refused = script.call("POST", kApi + "/token/refresh", bad);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(body(refused), (Json{{"success", false}, {"error", "Невалидный или истекший refresh token"}}));
  }
  EXPECT_EQ(body(script.call("POST", kApi + "/token/refresh", Json::object()))["error"], "Требуется refresh_token");
  EXPECT_EQ(body(script.call("POST", kApi + "/token", Json{{"username", "admin"}}))["error"],
            "Требуются username и password");
  // An array is valid JSON but no object, so this takes the error path with status 500 and not the
  // missing-field reply above.
  auto array_body = script.call("POST", kApi + "/token", Json::array());
  EXPECT_EQ(array_body.status, 500);
  // The bare error text in the reply; the route's prefix only in the log line.
  EXPECT_EQ(body(array_body), (Json{{"success", false}, {"error", "Тело запроса должно быть JSON-объектом"}}));
  EXPECT_TRUE(logs_->contains("Ошибка при получении токенов: Тело запроса должно быть JSON-объектом"));
}

TEST_F(ApiAuthTest, TokenRouteRunsTheLoginCheck) {
  // The last two arguments are pieces of SQL, extra column names and their values, and must list
  // the same columns in the same order.
  add_user("totp", false, ", mfa_enabled, mfa_secret", ", TRUE, '" + kTotpSecret + "'");
  Browser script(*served_);
  // The password is right, but no code is sent: the route must not hand out tokens on the password
  // alone.
  auto mfa = script.call("POST", kApi + "/token", Json{{"username", "totp"}, {"password", kPassword}});
  EXPECT_EQ(mfa.status, 401);
  EXPECT_EQ(body(mfa), (Json{{"success", false}, {"error", "Требуется код MFA"}}));

  // The fifth failure locks the account, yet its own reply is still the plain wrong-password text.
  for (int i = 0; i < 5; ++i) {
    auto wrong = script.call("POST", kApi + "/token", Json{{"username", "admin"}, {"password", "wrong"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(body(wrong)["error"], "Неверное имя пользователя или пароль");
  }
  // The right password on the login page now meets the lock set through the token route. Status
  // 200 is the page shown again; a sign-in would be 302.
  auto page = Browser(*served_).login("admin", kPassword);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Аккаунт заблокирован до "), std::string::npos);
  // Five refusals from the token route and one from the page: both ways in write to the same login
  // history.
  EXPECT_EQ(history("admin").size(), 6u);
}

TEST_F(ApiAuthTest, RevokeSignsTheBrowserOut) {
  Browser browser(*served_);
  ASSERT_EQ(browser.login("admin", kPassword).status, 302);
  // Tokens are asked for by the signed-in browser, so it holds a session cookie and two token
  // pairs at once.
  Json first = body(browser.call("POST", kApi + "/token", Json{{"username", "admin"}, {"password", kPassword}}));
  clock_->advance(seconds(1));  // tokens of one second with the same claims are the same text
  Json second = body(browser.call("POST", kApi + "/token", Json{{"username", "admin"}, {"password", kPassword}}));

  // With a token: only that one.
  auto one = browser.call("POST", kApi + "/token/revoke", Json{{"token", first["access_token"]}});
  EXPECT_EQ(body(one), (Json{{"success", true}, {"message", "Токен отозван"}}));
  EXPECT_EQ(body(with_token(first["access_token"]))["errors"][0]["message"], "Token has been revoked");
  // The second token belongs to the same user and still works, so revoking by token does not reach
  // the user's other tokens.
  EXPECT_EQ(with_token(second["access_token"]).status, 200);
  EXPECT_EQ(guarded_status(browser), 401) << "the browser is signed out too";

  // Without a body: every earlier token of the user; the old cookie is dead.
  ASSERT_EQ(browser.login("admin", kPassword).status, 302);
  // Copied before the revocation, because the browser's own jar may change with the reply.
  const std::string cookie = browser.cookie();
  auto all = browser.call("POST", kApi + "/token/revoke");
  EXPECT_EQ(all.status, 200) << all.body;
  for (const Json& t : {second["access_token"], second["refresh_token"]})
    EXPECT_EQ(jwt().validate_token(t).error.value_or(""), "Token has been revoked");
  // A fresh browser with the old cookie shows that the session ended on the server, not merely
  // that the cookie was dropped.
  Browser replay(*served_);
  replay.set_cookie(cookie);
  EXPECT_EQ(guarded_status(replay), 401);
  // With neither a session nor a token there is no user whose tokens could be revoked.
  EXPECT_EQ(Browser(*served_).call("POST", kApi + "/token/revoke").status, 401);
}

TEST_F(ApiAuthTest, TotpSetupEnableAndDisable) {
  QV_REQUIRE_PROGRAM("/usr/bin/zbarimg");
  Browser b(*served_);
  ASSERT_EQ(b.login("admin", kPassword).status, 302);
  // Two setups in a row give two secrets. The client keeps the secret and sends it back to the
  // enable call, as the server has not stored it.
  Json one = body(b.call("POST", kApi + "/mfa/setup"));
  Json two = body(b.call("POST", kApi + "/mfa/setup"));
  ASSERT_EQ(one["success"], true) << one;
  EXPECT_NE(one["secret"], two["secret"]);
  EXPECT_EQ(one["provisioning_uri"], "otpauth://totp/Quillvane:admin?secret=" + one["secret"].get<std::string>() +
                                         "&issuer=Quillvane&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(mfa_columns("admin")["mfa_secret"].is_null()) << "setup stores nothing";

  // The image is a PNG of the provisioning URI.
  const std::string url = one["qr_code_url"];
  const std::string prefix = "data:image/png;base64,";
  // rfind from position 0 can match only at the start, so this is a "starts with" check. It is an
  // ASSERT because the next step cuts off the prefix by its length.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  test::write_file(dir_.file("qr.png"), *base64_decode(url.substr(prefix.size())));
  ProcessSpec zbar;
  // With --raw the program prints the bare text of the code without its symbol type, and -q drops
  // the statistics.
  zbar.argv = {"zbarimg", "--raw", "-q", dir_.file("qr.png")};
  zbar.timeout = std::chrono::seconds(30);
  ProcessResult decoded = ProcessRunner::run(zbar);
  // zbarimg ends the decoded text with a line break, hence the added "\n".
  EXPECT_EQ(decoded.out, one["provisioning_uri"].get<std::string>() + "\n") << decoded.err;

  // Runs on the fixture's clock, so its codes are for the moved time and not for the time of the
  // machine.
  MFAManager mfa("Quillvane", clock_);
  const std::string first = one["secret"];
  EXPECT_EQ(body(b.call("POST", kApi + "/mfa/enable", Json{{"secret", first}}))["error"], "Требуются secret и code");
  EXPECT_EQ(body(b.call("POST", kApi + "/mfa/enable", Json{{"secret", first}, {"code", "000000"}}))["error"],
            "Неверный код MFA");
  auto on = b.call("POST", kApi + "/mfa/enable", Json{{"secret", first}, {"code", mfa.generate_totp(first)}});
  EXPECT_EQ(body(on), (Json{{"success", true}, {"message", "MFA включен"}}));
  EXPECT_TRUE(db::row_bool(mfa_columns("admin"), "mfa_enabled"));
  // Signs in with a new browser, which must now give a code; b keeps its session and goes on to
  // disable MFA below.
  auto asks = Browser(*served_).login("admin", kPassword);
  EXPECT_NE(asks.body.find("Требуется код MFA"), std::string::npos);

  // A wrong code, no code and a body that is no object all give the same 400. Unlike the token
  // route, a non-object body is no 500 here.
  for (const Json& wrong : {Json{{"code", "000000"}}, Json::object(), Json("not an object")}) {
    auto refused = b.call("POST", kApi + "/mfa/disable", wrong);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(body(refused), (Json{{"success", false}, {"error", "Неверный код MFA"}}));
  }
  // After three refusals the stored secret is still the enabled one.
  EXPECT_EQ(db::row_text(mfa_columns("admin"), "mfa_secret"), first);
  auto off = b.call("POST", kApi + "/mfa/disable", Json{{"code", mfa.generate_totp(first)}});
  EXPECT_EQ(body(off), (Json{{"success", true}, {"message", "MFA отключен"}}));
  EXPECT_FALSE(db::row_bool(mfa_columns("admin"), "mfa_enabled"));
  EXPECT_TRUE(mfa_columns("admin")["mfa_secret"].is_null());
  auto without = b.call("POST", kApi + "/mfa/disable", Json{{"code", mfa.generate_totp(first)}});
  EXPECT_EQ(without.status, 400) << "a user without TOTP";

  // A secret longer than its column: 500, nothing stored.
  const std::string long_secret = first + "ABCDEFGH";
  // The code is made from the long secret itself, so the code check passes and the failure comes
  // from storing it.
  auto too_long =
      b.call("POST", kApi + "/mfa/enable", Json{{"secret", long_secret}, {"code", mfa.generate_totp(long_secret)}});
  EXPECT_EQ(too_long.status, 500);
  const std::string db_error = body(too_long)["error"];
  EXPECT_EQ(db_error.find("Ошибка при"), std::string::npos) << db_error;
  EXPECT_TRUE(logs_->contains("Ошибка при включении MFA: " + db_error)) << db_error;
  // Both columns are checked: a flag set without its secret would ask the user for codes nobody
  // can verify.
  EXPECT_FALSE(db::row_bool(mfa_columns("admin"), "mfa_enabled"));
  EXPECT_TRUE(mfa_columns("admin")["mfa_secret"].is_null());
  EXPECT_EQ(Browser(*served_).call("POST", kApi + "/mfa/setup").status, 401);
}

TEST_F(ApiAuthTest, HistoryAndStatsForAdministrators) {
  add_user("op", false);
  const int64_t admin_id = db::row_int(user_row("admin"), "id");
  Browser b(*served_);
  ASSERT_EQ(b.login("admin", kPassword).status, 302);
  // Written directly to get the source "public" and fixed times; b's own sign-in has already added
  // a row from another source.
  db_->sql(
      "INSERT INTO login_history (user_id, username, action, ip_address, success, failure_reason, source, "
      "`timestamp`) VALUES (%s, 'admin', 'login', '10.0.0.1', 0, 'Invalid password', 'public', "
      "'2023-01-01 10:00:00'), (%s, 'admin', 'login', '10.0.0.2', 1, NULL, 'public', '2023-01-02 10:00:00')",
      {admin_id, admin_id});
  Json pub = body(b.get(kApi + "/login-history?source=public"));
  ASSERT_EQ(pub["history"].size(), 2u) << pub;
  // The row of 2 January comes before that of 1 January: the newest is first.
  EXPECT_EQ(pub["history"][0]["ip_address"], "10.0.0.2");
  // The id is taken from the reply since the table assigns it. All other fields are spelled out,
  // so an added or renamed field fails here; the stored 0 must come back as false.
  EXPECT_EQ(pub["history"][1], (Json{{"id", pub["history"][1]["id"]},
                                     {"username", "admin"},
                                     {"action", "login"},
                                     {"ip_address", "10.0.0.1"},
                                     {"success", false},
                                     {"failure_reason", "Invalid password"},
                                     {"source", "public"},
                                     {"timestamp", "2023-01-01T10:00:00"}}));
  // Without the filter b's own sign-in is counted as well: 2 + 1 = 3.
  EXPECT_EQ(body(b.get(kApi + "/login-history"))["history"].size(), 3u);
  EXPECT_EQ(body(b.get(kApi + "/login-history?limit=1&user_id=" + std::to_string(admin_id)))["history"].size(), 1u);
  EXPECT_EQ(b.get(kApi + "/login-history?limit=many").status, 400);

  Json stats = body(b.get(kApi + "/stats"));
  EXPECT_EQ(stats["stats"]["jwt"]["access_token_ttl"], 3600);

  Browser op(*served_);
  ASSERT_EQ(op.login("op", kPassword).status, 302);
  // A signed-in user who is no administrator gets 403, while a browser without a session gets 401
  // below.
  for (const char* path : {"/login-history?source=public", "/stats"}) {
    auto refused = op.get(kApi + path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(body(refused), (Json{{"success", false}, {"error", "Недостаточно прав"}})) << path;
  }
  EXPECT_EQ(Browser(*served_).get(kApi + "/stats").status, 401);
}

TEST_F(ApiAuthTest, AnEndedSessionSignsItsBrowserOut) {
  Browser b(*served_);
  ASSERT_EQ(b.login("admin", kPassword).status, 302);
  EXPECT_EQ(guarded_status(b), 200);
  // A service object built here from the clock and the database, apart from the host: the host has
  // to learn of the ended session from the stored row.
  UserManagementService users(clock_, db_->engine());
  EXPECT_TRUE(users.terminate_session(b.session()["_id"], db::row_int(user_row("admin"), "id")));
  EXPECT_EQ(guarded_status(b), 401);
}

}  // namespace
}  // namespace qv::identity
