// The login page and /logout of the real web host, in-process on loopback, against MariaDB,
// with a cookie jar and a clock that only moves when told to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/models.hpp"
#include "db/row_values.hpp"
#include "identity/auth_service.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/routes/auth.hpp"
#include "web_host_fixture.hpp"

namespace qv::identity {
namespace {

using std::chrono::seconds;

using identitytest::Browser;
using identitytest::kPassword;
using identitytest::kTotpSecret;
using identitytest::location;

// Signs browsers in and out through the login page of the web host and compares the page or
// redirect with the rows this leaves in users, sessions and login_history. A successful sign-in is
// a 302 and a refused one shows the page again with status 200, so the status alone tells them
// apart. The guarded route then tells whether the cookie still stands for a live session. Lockout,
// session expiry and TOTP codes depend on the fixture's clock, so the order of sign-ins and clock
// steps is part of each case.
class LoginPageTest : public identitytest::WebHostTest {};

TEST_F(LoginPageTest, AdministratorSignsInForTheSessionLifetime) {
  Browser b(*served_);
  auto page = b.get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  // The code field is missing from the first page; it appears once a user with TOTP has given the
  // right password.
  EXPECT_EQ(page.body.find("name=\"mfa_code\""), std::string::npos);
  EXPECT_EQ(guarded_status(b), 401);

  auto r = b.login("admin", kPassword);
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(location(r), "/admin/");
  EXPECT_EQ(guarded_status(b), 200);

  Json s = b.session();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["username"], "admin");
  EXPECT_EQ(s["is_admin"], true);
  EXPECT_EQ(s["role"], "super_admin");
  EXPECT_EQ(s["user_role"], "super_admin");
  EXPECT_EQ(s["permissions"].size(), 50u);
  // 43 characters is the length of 32 bytes in base64 without padding.
  EXPECT_EQ(s["csrf_token"].get<std::string>().size(), 43u);
  // The id inside the cookie's session is the key of the row in the sessions table.
  const std::string id = s["_id"];
  EXPECT_EQ(id.size(), 43u);
  Json row = db_->rows(
      "SELECT user_id, ip_address, user_agent, created_at, expires_at, last_activity, is_active "
      "FROM sessions WHERE session_id = %s",
      {id})[0];
  EXPECT_EQ(db::row_int(row, "user_id"), db::row_int(user_row("admin"), "id"));
  EXPECT_EQ(db::row_text(row, "ip_address"), "127.0.0.1");
  EXPECT_EQ(db::row_text(row, "user_agent"), "test-browser/1.0");
  EXPECT_TRUE(db::row_bool(row, "is_active"));
  // Neither the user nor this test sets a lifetime, so the default of 3600 seconds applies.
  EXPECT_EQ(*db::row_opt_time(row, "expires_at") - *db::row_opt_time(row, "created_at"), seconds(3600));
  EXPECT_EQ(db::row_opt_time(row, "last_activity"), db::row_opt_time(row, "created_at"));

  // The request at 3599 seconds passes and the one at 3600 does not, so the expiry moment itself
  // is outside and using the session does not prolong it.
  clock_->advance(seconds(3599));
  EXPECT_EQ(guarded_status(b), 200);
  clock_->advance(seconds(1));
  EXPECT_EQ(guarded_status(b), 401);
}

TEST_F(LoginPageTest, UserTimeoutAndRoleWithoutType) {
  // The role has no role_type, so the session's "role" is empty and "user_role" falls back to
  // "operator"; the permissions still come from the role.
  db_->sql("INSERT INTO roles (name, permissions) VALUES ('untyped', '[\"routing_view\"]')");
  add_user("op", false, ", role_id, session_timeout", ", (SELECT id FROM roles WHERE name = 'untyped'), 600");
  // Differs from the user's own 600 on purpose, so the row below shows which of the two was taken.
  config_->set("sessions.default_lifetime", 7200);
  Browser b(*served_);
  EXPECT_EQ(b.login("op", kPassword).status, 302);
  Json s = b.session();
  EXPECT_EQ(s["is_admin"], false);
  EXPECT_EQ(s["role"], "");
  EXPECT_EQ(s["user_role"], "operator");
  EXPECT_EQ(s["permissions"], (Json{"routing_view"}));
  Json row = db_->rows("SELECT created_at, expires_at FROM sessions WHERE session_id = %s", {s["_id"]})[0];
  EXPECT_EQ(*db::row_opt_time(row, "expires_at") - *db::row_opt_time(row, "created_at"), seconds(600));
  // Compared with 401 only: this user may lack the right to the route, and the point here is that
  // the session is recognised.
  EXPECT_NE(guarded_status(b), 401);
  clock_->advance(seconds(600));
  EXPECT_EQ(guarded_status(b), 401);

  // Without a timeout of its own a user gets the configured lifetime.
  Browser admin(*served_);
  // The configuration changed after the host started and is still applied to this new session.
  admin.login("admin", kPassword);
  row = db_->rows("SELECT created_at, expires_at FROM sessions WHERE session_id = %s", {admin.session()["_id"]})[0];
  EXPECT_EQ(*db::row_opt_time(row, "expires_at") - *db::row_opt_time(row, "created_at"), seconds(7200));
}

// The user's own timeout first, then the configured lifetime; both held within a century, so that
// the expiry stays a time the clock and the sessions table can hold.
TEST(SessionLifetime, UserTimeoutThenConfiguredWithinACentury) {
  // The upper limit is taken from the service, so the cases follow it when it changes.
  const int64_t century = AuthService::MAX_SESSION_LIFETIME.count();
  // A user timeout of 0 counts as none. The configured 90.9 is cut to 90 and 0.5 to 0, which again
  // means the default of 3600. Infinity and numbers beyond 64 bits are held at the century, while
  // NaN and texts give the default.
  struct Case {
    std::optional<int64_t> user_timeout;
    Json configured;
    int64_t want;
  } cases[] = {
      {600, 7200, 600},
      {std::nullopt, 7200, 7200},
      {0, 90.9, 90},
      {std::nullopt, Json(), 3600},
      {std::nullopt, 0, 3600},
      {std::nullopt, -5, 3600},
      {std::nullopt, 0.5, 3600},
      {std::nullopt, "7200", 3600},
      {INT64_MAX, 7200, century},
      {std::nullopt, INT64_MAX, century},
      {std::nullopt, 18446744073709551615ULL, century},
      {std::nullopt, 1e300, century},
      {std::nullopt, std::numeric_limits<double>::infinity(), century},
      {std::nullopt, std::numeric_limits<double>::quiet_NaN(), 3600},
  };
  for (const auto& c : cases) {
    db::models::User u;
    u.session_timeout = c.user_timeout;
    EXPECT_EQ(AuthService::session_lifetime(u, c.configured), seconds(c.want)) << c.configured;
  }
}

TEST_F(LoginPageTest, LockoutAfterFiveFailuresWithinTheWindow) {
  Browser b(*served_);
  for (int i = 0; i < 4; ++i) {
    // No step before the first failure. The four failures span 3 * 899 = 2697 seconds, far more
    // than one window, so the window is counted from the latest failure and not from the first.
    if (i) clock_->advance(seconds(899));
    auto r = b.login("admin", "wrong");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Неверное имя пользователя или пароль"), std::string::npos);
  }
  EXPECT_EQ(db::row_int(user_row("admin"), "failed_login_attempts"), 4);
  EXPECT_FALSE(db::row_bool(user_row("admin"), "is_locked"));
  clock_->advance(seconds(899));
  b.login("admin", "wrong");
  // Taken right after the fifth failure, with the clock unmoved, so it is exactly the end of a
  // lock of 1800 seconds.
  const std::string until = now_text(seconds(1800));
  EXPECT_TRUE(db::row_bool(user_row("admin"), "is_locked"));
  EXPECT_EQ(format_utc(*db::row_opt_time(user_row("admin"), "locked_until"), "%Y-%m-%d %H:%M:%S"), until);

  // Even the right password is refused while the lock holds, and no session is opened.
  auto locked = b.login("admin", kPassword);
  EXPECT_EQ(locked.status, 200);
  EXPECT_NE(locked.body.find("Аккаунт заблокирован до " + until), std::string::npos) << locked.body;
  EXPECT_EQ(guarded_status(b), 401);

  // At exactly locked_until the lock is over; the sign-in then clears the counter, the flag and
  // the time.
  clock_->advance(seconds(1800));
  EXPECT_EQ(b.login("admin", kPassword).status, 302);
  EXPECT_EQ(db::row_int(user_row("admin"), "failed_login_attempts"), 0);
  EXPECT_FALSE(db::row_bool(user_row("admin"), "is_locked"));
  EXPECT_TRUE(user_row("admin")["locked_until"].is_null());

  b.login("admin", "wrong");
  // Just over the window, where 899 seconds above were still inside it: the second failure starts
  // again at 1 and does not make 2.
  clock_->advance(seconds(901));
  b.login("admin", "wrong");
  EXPECT_EQ(db::row_int(user_row("admin"), "failed_login_attempts"), 1);

  // Oldest first: five failures, one refusal by the lock, one sign-in and two late failures, nine
  // in all. The last word is not the user's name; it is "admin" for other users too.
  EXPECT_EQ(history("admin"),
            (std::vector<std::string>{"login refused Invalid password admin", "login refused Invalid password admin",
                                      "login refused Invalid password admin", "login refused Invalid password admin",
                                      "login refused Invalid password admin", "login refused Account locked admin",
                                      "login ok admin", "login refused Invalid password admin",
                                      "login refused Invalid password admin"}));
}

TEST_F(LoginPageTest, ParallelFailuresEachCountAndAdministratorLocksHold) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // A Browser for each thread, so the attempts share no cookies and meet only in the host and
    // the database.
    threads.emplace_back([this] { Browser(*served_).login("admin", "wrong"); });
  }
  // All attempts must have ended before the row and the history are read.
  for (auto& t : threads) t.join();
  Json row = user_row("admin");
  EXPECT_TRUE(db::row_bool(row, "is_locked"));
  // Attempts that saw the lock are refused without counting; every other one counted.
  auto h = history("admin");
  EXPECT_EQ(h.size(), 8u);
  // If two failures read the same old counter and both wrote it back plus one, the counter would
  // be smaller than the number of entries.
  EXPECT_EQ(db::row_int(row, "failed_login_attempts"),
            static_cast<int64_t>(std::count(h.begin(), h.end(), "login refused Invalid password admin")));
  // Not exactly 5: attempts already past the lock check when the fifth failure lands are counted
  // as well.
  EXPECT_GE(db::row_int(row, "failed_login_attempts"), 5);

  // The flag is set without a locked_until, which marks a lock by an administrator that does not
  // run out.
  add_user("held", true, ", is_locked", ", TRUE");
  Browser b(*served_);
  // Far longer than the 1800 seconds of an automatic lock, to show that time does not lift this
  // one.
  clock_->advance(seconds(100000));
  auto r = b.login("held", kPassword);
  EXPECT_NE(r.body.find("Аккаунт заблокирован администратором"), std::string::npos);
  EXPECT_EQ(history("held"), (std::vector<std::string>{"login refused Account locked admin"}));
  EXPECT_EQ(db::row_int(user_row("held"), "failed_login_attempts"), 0);
}

TEST_F(LoginPageTest, TotpUserAndNamesShownAsText) {
  // A name with markup in it, to see that the page escapes what it repeats.
  const std::string name = "<b>x</b>";
  add_user(name, false, ", mfa_enabled, mfa_secret", ", TRUE, '" + kTotpSecret + "'");
  Browser b(*served_);
  auto ask = b.login(name, kPassword);
  EXPECT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("Требуется код MFA"), std::string::npos);
  EXPECT_NE(ask.body.find("name=\"mfa_code\""), std::string::npos);
  EXPECT_NE(ask.body.find("value=\"&lt;b&gt;x&lt;/b&gt;\""), std::string::npos) << ask.body;
  // The raw name must not occur anywhere on the page, not only not in the input field.
  EXPECT_EQ(ask.body.find(name), std::string::npos);
  EXPECT_EQ(ask.body.find(kPassword), std::string::npos);
  // The request for a code follows a right password and is not counted as a failure, though the
  // history records it.
  EXPECT_EQ(db::row_int(user_row(name), "failed_login_attempts"), 0);

  auto wrong = b.login(name, kPassword, "000000");
  EXPECT_NE(wrong.body.find("Неверный код MFA"), std::string::npos);
  // After a wrong code the page returns to the first step without the code field; the failure
  // counts towards the lockout.
  EXPECT_EQ(wrong.body.find("name=\"mfa_code\""), std::string::npos);
  EXPECT_EQ(db::row_int(user_row(name), "failed_login_attempts"), 1);

  // Shares the fixture's clock, so the code belongs to the same moment as the sign-in it is used
  // for.
  MFAManager mfa("Quillvane", clock_);
  auto ok = b.login(name, kPassword, mfa.generate_totp(kTotpSecret));
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(location(ok), "/admin/");
  EXPECT_EQ(history(name), (std::vector<std::string>{"login refused MFA code required admin",
                                                     "login refused Invalid MFA code admin", "login ok admin"}));
}

TEST_F(LoginPageTest, HistoryAndUnknownNames) {
  test::LogCapture& logs = *logs_;
  Browser b(*served_);
  auto unknown = b.login("nobody", "whatever");
  EXPECT_EQ(unknown.status, 200);
  // The same text as for a wrong password, so the page does not tell whether the name exists.
  EXPECT_NE(unknown.body.find("Неверное имя пользователя или пароль"), std::string::npos);
  // An unknown name leaves no row; the attempt can be found in the log alone, and not at error
  // level.
  EXPECT_TRUE(db_->rows("SELECT id FROM login_history").empty());
  EXPECT_TRUE(logs.contains("User not found")) << logs.text();
  EXPECT_TRUE(logs.contains("'nobody'")) << logs.text();
  EXPECT_FALSE(logs.contains("[ERROR]")) << logs.text();

  b.login("admin", "wrong");
  b.login("admin", kPassword);
  EXPECT_EQ(b.get("/logout").status, 302);
  EXPECT_EQ(history("admin"),
            (std::vector<std::string>{"login refused Invalid password admin", "login ok admin", "logout ok admin"}));
  Json rows = db_->rows("SELECT ip_address, user_agent, username FROM login_history");
  for (const auto& r : rows) {
    EXPECT_EQ(db::row_text(r, "ip_address"), "127.0.0.1");
    EXPECT_EQ(db::row_text(r, "username"), "admin");
  }

  // Long client texts are cut at a character boundary to fit their columns.
  std::string agent;
  for (int i = 0; i < 200; ++i) agent += "ж";
  b.post_form("/login", {{"username", "admin"}, {"password", kPassword}}, agent);
  Json last = db_->rows("SELECT user_agent FROM login_history ORDER BY id DESC LIMIT 1")[0];
  EXPECT_EQ(db::row_text(last, "user_agent"), agent.substr(0, 255 * 2));
  Json session = db_->rows("SELECT user_agent FROM sessions WHERE session_id = %s", {b.session()["_id"]})[0];
  EXPECT_EQ(db::row_text(session, "user_agent"), agent.substr(0, 255 * 2));
}

TEST_F(LoginPageTest, NextIsFollowedOnlyToLocalPaths) {
  // The query is raw, so a case can send an escape such as %09, a tab, which browsers drop from a
  // URL: "/", tab, "/host" would then become "//host", a different site.
  struct Case {
    std::string query;  // as sent
    std::string location;
  } cases[] = {
      {"next=" + http::url_encode("/admin/users?x=1"), "/admin/users?x=1"},
      {"next=" + http::url_encode("//evil.example"), "/admin/"},
      {"next=" + http::url_encode("/\\evil.example"), "/admin/"},
      {"next=" + http::url_encode("https://evil.example/"), "/admin/"},
      {"next=/%09/evil.example", "/admin/"},
      {"next=", "/admin/"},
  };
  // A new browser for each case, so no earlier session plays a part. The sign-in succeeds every
  // time, and a refused target just becomes "/admin/".
  for (const auto& c : cases) {
    Browser b(*served_);
    auto r = b.login("admin", kPassword, "", "/login?" + c.query);
    EXPECT_EQ(r.status, 302) << c.query;
    EXPECT_EQ(location(r), c.location) << c.query;
  }
  // Double slashes are fine after the first character, and so are bytes above ASCII.
  for (const char* next : {"/", "/a", "/a//b", "/\xd0\xb6"}) EXPECT_TRUE(is_local_next(next)) << next;
  // Refused are targets without a leading slash, those whose second character is a slash or
  // backslash, which browsers read as the start of a host, and those with control characters such
  // as a line break or 0x7f.
  for (const char* next : {"", "a", "//", "/\\", "\\\\x", "/x\ny", "/x\x7f"}) EXPECT_FALSE(is_local_next(next)) << next;

  // Before setup is complete both methods lead to the setup page.
  const auto rows_before = db_->rows("SELECT id FROM login_history").size();
  config_->set("app.setup_completed", false);
  Browser b(*served_);
  auto get = b.get("/login");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(location(get), "/setup");
  // The credentials are right, yet no sign-in takes place: the redirect comes first, and the
  // unchanged row count shows that nothing was recorded.
  auto post = b.login("admin", kPassword);
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(location(post), "/setup");
  EXPECT_EQ(db_->rows("SELECT id FROM login_history").size(), rows_before);
}

TEST_F(LoginPageTest, LogoutEndsTheSessionRow) {
  Browser b(*served_);
  b.login("admin", kPassword);
  // Cookie and session id are read before the logout, which empties the jar.
  const std::string copied = b.cookie();
  const std::string id = b.session()["_id"];
  auto r = b.get("/logout");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(location(r), "/login");
  EXPECT_TRUE(b.cookie().empty());
  EXPECT_EQ(history("admin"), (std::vector<std::string>{"login ok admin", "logout ok admin"}));
  // The row is kept and marked inactive, not deleted.
  Json row = db_->rows("SELECT is_active FROM sessions WHERE session_id = %s", {id})[0];
  EXPECT_FALSE(db::row_bool(row, "is_active"));

  Browser replay(*served_);
  // The copied cookie is unchanged and unexpired, so the refusal has to come from the ended
  // session.
  replay.set_cookie(copied);
  EXPECT_EQ(guarded_status(replay), 401);
  // A logout without a signed-in session records nothing.
  EXPECT_EQ(Browser(*served_).get("/logout").status, 302);
  // Still the sign-in and the one logout from above.
  EXPECT_EQ(history("admin").size(), 2u);
}

TEST_F(LoginPageTest, UnreadableStoredHashIsReportedOnThePage) {
  // A password column that holds no hash makes the check itself fail, which is different from a
  // wrong password.
  db_->sql("INSERT INTO users (username, password) VALUES ('broken', 'not-a-hash')");
  Browser b(*served_);
  auto r = b.login("broken", kPassword);
  EXPECT_EQ(r.status, 200);
  // The error is shown on the login page with status 200, and the check below makes sure that it
  // did not sign the browser in.
  EXPECT_NE(r.body.find("Ошибка при авторизации: "), std::string::npos) << r.body;
  EXPECT_EQ(guarded_status(b), 401);
}

}  // namespace
}  // namespace qv::identity
