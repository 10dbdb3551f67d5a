// The users, roles, groups and sessions admin API, the auth-settings routes and the resend of
// the verification letter on the real web host (in-process on loopback, MariaDB), with sessions
// from real logins through the login page.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "db/row_values.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/public_account_letters.hpp"
#include "identity/public_auth_service.hpp"
#include "support/fake_mail_provider.hpp"
#include "web_host_fixture.hpp"

namespace qv::identity {
namespace {

using identitytest::Browser;
using identitytest::kPassword;

// Sends admin API requests to the served web host as differently privileged users, then checks
// both the reply and the rows left in the database. SetUp adds accounts whose roles hold one
// permission each, plus an operator without a role. A test signs in through the login page, sends
// requests through call, which adds the session's CSRF token, and reduces refusals to short
// strings with style, envelope_error or plain_error so that tables can compare them. Within a test
// the order of requests matters, because later checks build on the users, roles, groups and
// sessions that earlier ones stored.
const std::string kAdmin = "/api/v1/admin";

// Adds the test accounts and the request helpers to the shared web host fixture, which supplies
// the database, the served application and the basic account helpers.
class UsersApiTest : public identitytest::WebHostTest {
 protected:
  void SetUp() override {
    identitytest::WebHostTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would run on a host and database that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // One permission per role lets a refusal be traced to exactly the permission that is missing.
    // The roles come before the users because each user's insert looks up the id of its role.
    role("rolemgr", R"(["roles_password_policy_manage"])");
    role("pubmgr", R"(["auth_public_access_manage"])");
    role("resender", R"(["users_email_resend"])");
    add_user("rm", false, ", role_id", ", " + std::to_string(db_->role_id("rolemgr")));
    add_user("pm", false, ", role_id", ", " + std::to_string(db_->role_id("pubmgr")));
    add_user("rs", false, ", role_id", ", " + std::to_string(db_->role_id("resender")));
    add_user("op", false);
  }
  void role(const std::string& name, const std::string& permissions) {
    db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES (%s, 'custom', %s)", {name, permissions});
  }
  // Answers 0 when there is no such user. The tests use this as the sign that an account was not
  // created, or with a nonzero result that it was not deleted.
  int64_t user_id(const std::string& name) {
    Json r = db_->rows("SELECT id FROM users WHERE username = %s", {name});
    return r.empty() ? 0 : db::row_int(r[0], "id");
  }
  // Each call makes a new browser with a session of its own, so one user can be signed in twice.
  // Success is the redirect 302; a refused login shows the page again with 200. The check is an
  // EXPECT because gtest's fatal assertions cannot be used in a function that returns a value, so
  // a failed login is reported but the browser is still returned.
  std::unique_ptr<Browser> signed_in(const std::string& name) {
    auto b = std::make_unique<Browser>(*served_);
    EXPECT_EQ(b->login(name, kPassword).status, 302) << name;
    return b;
  }
  // A call as the browser; writes carry the session's CSRF token unless told not to.
  static http::ClientResponse call(Browser& b, const std::string& method, const std::string& path,
                                   const Json& body = nullptr, bool csrf = true) {
    http::HeaderList h;
    // Read afresh for each request. A browser that never signed in has no token, so its writes go
    // out without the header and must be refused for the missing session.
    const Json token = b.session().value("csrf_token", Json());
    if (csrf && token.is_string()) h.emplace_back("X-CSRF-Token", token.get<std::string>());
    return b.call(method, kAdmin + path, body, h);
  }
  // Parsing runs with exceptions off: a reply that is not JSON gives a discarded value instead of
  // throwing from the parser.
  static Json body(const http::ClientResponse& r) { return Json::parse(r.body, nullptr, false); }
  // The status, or for refusals the reply style: 401 envelope, E (403 envelope "Недостаточно
  // прав"), P (403 plain "Недостаточно прав"), F (403 "Forbidden"), csrf (403 csrf_failed).
  static std::string style(const http::ClientResponse& r) {
    const Json b = body(r);
    if (r.status == 401 && b.contains("errors") && b["errors"][0]["code"] == "unauthorized") return "401";
    // Only 403 comes in several shapes worth telling apart; other statuses are reported as their
    // number, such as "404".
    if (r.status != 403) return std::to_string(r.status);
    if (b.contains("errors")) {
      // Only the first error is looked at. One that matches neither code falls through to the last
      // return.
      const Json& e = b["errors"][0];
      if (e["code"] == "csrf_failed") return "csrf";
      if (e["code"] == "forbidden" && e["message"] == "Недостаточно прав") return "E";
    }
    // The default of true means that a body without "success" is not mistaken for the plain
    // refusal style.
    if (b.value("success", true) == false && b.value("error", "") == "Недостаточно прав") return "P";
    if (b.value("success", true) == false && b.value("error", "") == "Forbidden") return "F";
    // An unknown kind of 403 keeps its body, so the failed comparison prints what the server
    // really said.
    return "403?" + r.body;
  }
  // Joins status, code and message of the first error, for example "400 value_error Пароль должен
  // быть не короче 6 символов". It fits only replies that carry an "errors" list.
  static std::string envelope_error(const http::ClientResponse& r) {
    const Json b = body(r);
    return std::to_string(r.status) + " " + b["errors"][0]["code"].get<std::string>() + " " +
           b["errors"][0]["message"].get<std::string>();
  }
  // For replies with a plain "error" text, for example "400 Name required". Without that text only
  // the status and a space remain.
  static std::string plain_error(const http::ClientResponse& r) {
    return std::to_string(r.status) + " " + body(r).value("error", "");
  }
  // Routes the account letters to provider_, so a test can count them there. It must run before
  // the request that is expected to send a letter.
  void wire_fake_mail() {
    auto registry = std::make_shared<CapabilityRegistry>();
    registry->register_capability("mail", provider_, "mailer");
    // The service may call this function after wire_fake_mail has returned, so the local registry
    // is captured by value and stays alive with it; clock_ is reached through the fixture object.
    web_->services().public_auth_service->wire_mail_gateway([&, registry](auto settings) {
      return mail_account_letters(std::make_shared<MailGateway>(registry, clock_), std::move(settings));
    });
  }

  std::shared_ptr<test::FakeMailProvider> provider_ = std::make_shared<test::FakeMailProvider>();
};

// Checks who may use each route. The rows use ids that match nothing, such as 99999, or empty
// bodies: an admitted caller passes the permission check and then meets the handler's own answer,
// often 400, 404 or 422, while a refused one gets the reply style of the guard. Users, roles and
// groups therefore stay as they were, and all rows can share the same browsers.
TEST_F(UsersApiTest, GuardMatrix) {
  std::map<std::string, std::unique_ptr<Browser>> who;
  for (const char* name : {"admin", "rm", "pm", "op"}) who[name] = signed_in(name);
  // Never signs in, so it stands for a caller without a session.
  who["none"] = std::make_unique<Browser>(*served_);
  const Json blocked_off{{"public_api_blocked", false}};
  // The PATCH rows for one role path show that the permission depends on the key sent:
  // "description" admits rm and refuses pm, "public_api_blocked" does the reverse.
  struct Row {
    const char* method;
    std::string path;
    Json body;
    // True adds one more request without the token, which must end as "csrf".
    bool csrf_guarded;
    std::array<const char*, 5> expected;  // administrator, rm, pm, operator, no session
  } rows[] = {
      {"POST", "/users/add", Json::object(), false, {"400", "E", "E", "E", "401"}},
      {"POST", "/users/edit/99999", Json::object(), false, {"404", "E", "E", "E", "401"}},
      {"POST", "/users/delete/99999", nullptr, false, {"404", "E", "E", "E", "401"}},
      {"POST", "/users/99999/lock", nullptr, false, {"200", "P", "P", "P", "401"}},
      {"POST", "/users/99999/unlock", nullptr, false, {"200", "P", "P", "P", "401"}},
      {"GET", "/permissions", nullptr, false, {"200", "200", "F", "F", "401"}},
      {"POST", "/roles", Json::object(), true, {"422", "422", "F", "F", "401"}},
      {"DELETE", "/roles/99999", nullptr, true, {"404", "404", "F", "F", "401"}},
      {"GET", "/roles", nullptr, false, {"200", "200", "200", "F", "401"}},
      {"GET", "/roles/99999", nullptr, false, {"404", "404", "F", "F", "401"}},
      {"PATCH", "/roles/99999", Json{{"description", "d"}}, true, {"404", "404", "F", "F", "401"}},
      {"PATCH", "/roles/99999", Json{{"public_api_blocked", true}}, true, {"404", "F", "404", "F", "401"}},
      {"PATCH", "/users/99999", blocked_off, true, {"404", "F", "404", "F", "401"}},
      {"PATCH", "/users/99999/public-access", blocked_off, true, {"404", "F", "404", "F", "401"}},
      {"GET", "/user-groups", nullptr, false, {"200", "P", "P", "P", "401"}},
      {"POST", "/user-groups", Json::object(), false, {"400", "P", "P", "P", "401"}},
      {"POST", "/user-groups/99999/users", Json::object(), false, {"400", "P", "P", "P", "401"}},
      {"DELETE", "/user-groups/99999/users", Json::object(), false, {"400", "P", "P", "P", "401"}},
      {"GET", "/sessions", nullptr, false, {"200", "P", "P", "P", "401"}},
      {"POST", "/sessions/nope/terminate", nullptr, false, {"500", "P", "P", "P", "401"}},
      {"POST", "/users/99999/sessions/terminate", nullptr, false, {"200", "P", "P", "P", "401"}},
      {"GET", "/user-actions", nullptr, false, {"200", "P", "P", "P", "401"}},
      {"GET", "/auth/settings/public", nullptr, false, {"200", "F", "F", "F", "401"}},
      {"PATCH", "/auth/settings/public", Json::object(), true, {"200", "F", "F", "F", "401"}},
      {"GET", "/auth/settings/lockout", nullptr, false, {"200", "F", "F", "F", "401"}},
      {"PATCH", "/auth/settings/lockout", Json::object(), true, {"200", "F", "F", "F", "401"}},
      {"POST", "/users/99999/send-email-verification", nullptr, true, {"404", "F", "F", "F", "401"}},
  };
  // Same order as Row::expected; the two are matched by index, so a new column has to be added to
  // both and to the loop limit.
  const char* columns[] = {"admin", "rm", "pm", "op", "none"};
  for (const auto& row : rows) {
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(style(call(*who[columns[i]], row.method, row.path, row.body)), row.expected[i])
          << row.method << " " << row.path << " " << row.body << " as " << columns[i];
    // Sent as the administrator, whom the permission check admits on these routes, so the 403 can
    // only come from the missing token.
    if (row.csrf_guarded) {
      EXPECT_EQ(style(call(*who["admin"], row.method, row.path, row.body, /*csrf=*/false)), "csrf")
          << row.method << " " << row.path;
    }
  }
}

TEST_F(UsersApiTest, UserAccounts) {
  auto admin = signed_in("admin");
  auto added = call(*admin, "POST", "/users/add", Json{{"username", "carol"}, {"password", "secret1"}});
  ASSERT_EQ(added.status, 200) << added.body;
  const int64_t carol = user_id("carol");
  EXPECT_EQ(body(added)["data"], (Json{{"id", carol}, {"username", "carol"}}));
  // Fields left out of the request get defaults: an empty e-mail rather than NULL, no admin flag
  // and no role.
  EXPECT_EQ(db_->rows("SELECT email, is_admin, role_id FROM users WHERE id = %s", {carol})[0],
            (Json{{"email", ""}, {"is_admin", 0}, {"role_id", nullptr}}));

  // Faults in the form of the body are gathered into one message: a numeric password and a role_id
  // of "1" are both named in a single reply. The first entry repeats the account created above and
  // has a code of its own, user_exists.
  struct Case {
    Json body;
    std::string outcome;
  } adds[] = {
      {Json{{"username", "carol"}, {"password", "secret1"}}, "400 user_exists Пользователь уже существует"},
      {Json{{"username", "ab"}, {"password", "secret1"}},
       "400 validation_error Username должен быть не короче 3 символов"},
      {Json{{"username", "dave"}, {"password", "secret1"}, {"is_admin", "yes"}},
       "400 validation_error Ошибка валидации: is_admin: must be 0 or 1"},
      {Json{{"username", "dave"}, {"password", "secret1"}, {"is_admin", 2}},
       "400 validation_error Ошибка валидации: is_admin: must be 0 or 1"},
      {Json{{"username", "dave"}, {"password", 123456}, {"role_id", "1"}},
       "400 validation_error Ошибка валидации: password: must be a string; role_id: must be an integer or null"},
      {Json{{"password", "secret1"}}, "400 validation_error Ошибка валидации: username: field required"},
      {Json::array(), "400 validation_error Ошибка валидации: body: must be a JSON object"},
  };
  for (const auto& c : adds) EXPECT_EQ(envelope_error(call(*admin, "POST", "/users/add", c.body)), c.outcome) << c.body;
  // None of the refused "dave" bodies left an account behind.
  EXPECT_EQ(user_id("dave"), 0);

  // The fields apply in order, each stored at once: the e-mail stays when the password fails.
  auto edit = call(*admin, "POST", "/users/edit/" + std::to_string(carol),
                   Json{{"email", "c@example.org"}, {"password", "12345"}, {"username", "caroline"}});
  EXPECT_EQ(envelope_error(edit), "400 value_error Пароль должен быть не короче 6 символов");
  // Of the three fields sent, the e-mail was stored, the five-character password stopped the
  // request, and the new name was never reached, so the user is still "carol".
  EXPECT_EQ(db_->rows("SELECT username, email FROM users WHERE id = %s", {carol})[0],
            (Json{{"username", "carol"}, {"email", "c@example.org"}}));
  // A taken name is a validation_error here, while adding a user with a taken name answers
  // user_exists.
  EXPECT_EQ(envelope_error(call(*admin, "POST", "/users/edit/" + std::to_string(carol), Json{{"username", "rm"}})),
            "400 validation_error Пользователь с таким именем уже существует");

  // The role is tested against the flag the user has after this request.
  add_user("boss", true);
  const int64_t boss = user_id("boss");
  auto demote = call(*admin, "POST", "/users/edit/" + std::to_string(boss),
                     Json{{"is_admin", 0}, {"role_id", db_->role_id("admin")}});
  EXPECT_EQ(envelope_error(demote), "400 validation_error Административную роль можно назначить только admin-пользователю");
  // The flag was already stored as 0 when the role was refused, so boss stays demoted although the
  // request as a whole failed.
  EXPECT_EQ(db_->rows("SELECT is_admin, role_id FROM users WHERE id = %s", {boss})[0],
            (Json{{"is_admin", 0}, {"role_id", nullptr}}));
  // The reverse order of events: the flag becomes 1 first, so the administrators-only role is
  // accepted in the same request.
  auto promote = call(*admin, "POST", "/users/edit/" + std::to_string(boss),
                      Json{{"is_admin", 1}, {"role_id", db_->role_id("admin")}, {"password", "longer1"}});
  ASSERT_EQ(promote.status, 200) << promote.body;
  EXPECT_EQ(body(promote)["data"], (Json{{"id", boss}}));
  // An explicit null clears the role, whereas a key that is absent leaves its field alone:
  // is_admin is not sent and remains 1 below.
  EXPECT_EQ(call(*admin, "POST", "/users/edit/" + std::to_string(boss), Json{{"role_id", nullptr}}).status, 200);
  EXPECT_EQ(db_->rows("SELECT is_admin, role_id FROM users WHERE id = %s", {boss})[0],
            (Json{{"is_admin", 1}, {"role_id", nullptr}}));
  // Proves that the password sent with the promotion was stored as a usable hash.
  EXPECT_EQ(Browser(*served_).login("boss", "longer1").status, 302);
}

TEST_F(UsersApiTest, DeletingUsers) {
  auto admin = signed_in("admin");
  // A user who signed in, belongs to a group and holds an unused e-mail token.
  auto op = signed_in("op");
  // Taken before the deletion, since the name can no longer be looked up afterwards.
  const int64_t op_id = user_id("op");
  auto group = call(*admin, "POST", "/user-groups", Json{{"name", "staff"}});
  ASSERT_EQ(group.status, 200) << group.body;
  const int64_t group_id = body(group)["group"]["id"];
  ASSERT_EQ(call(*admin, "POST", "/user-groups/" + std::to_string(group_id) + "/users", Json{{"user_id", op_id}})
                .status,
            200);
  // Written by SQL to give the user a pending token without sending a letter; the far-off expiry
  // keeps it from counting as expired.
  db_->sql("INSERT INTO auth_email_tokens (user_id, token_hash, purpose, expires_at) "
           "VALUES (%s, 'h1', 'verify_registration', '2099-01-01 00:00:00')",
           {op_id});
  auto deleted = call(*admin, "POST", "/users/delete/" + std::to_string(op_id));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(body(deleted)["data"], (Json{{"id", op_id}}));
  // The deletion has to clear the dependent tables as well as the user. Each table is checked by
  // user_id, except users itself, which is checked by id.
  for (const char* table : {"users", "sessions", "login_history", "user_group_membership", "auth_email_tokens"}) {
    const std::string column = std::string(table) == "users" ? "id" : "user_id";
    EXPECT_TRUE(db_->rows("SELECT * FROM " + std::string(table) + " WHERE " + column + " = %s", {op_id}).empty())
        << table;
  }
  // The browser still holds its cookie, but the session behind it went with the user.
  EXPECT_EQ(style(call(*op, "GET", "/roles")), "401");

  // The actor of a recorded action is kept: the database refuses and says why.
  const int64_t rm_id = user_id("rm");
  // One history row is enough to block the deletion through its foreign key. The token added next
  // is there to show what happens to the other dependent rows.
  db_->sql("INSERT INTO user_action_history (user_id, action_type, created_at) VALUES (%s, 'x', NOW())", {rm_id});
  db_->sql("INSERT INTO auth_email_tokens (user_id, token_hash, purpose, expires_at) "
           "VALUES (%s, 'h2', 'verify_registration', '2099-01-01 00:00:00')",
           {rm_id});
  auto refused = call(*admin, "POST", "/users/delete/" + std::to_string(rm_id));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(body(refused)["errors"][0]["code"], "internal_error");
  // Only a fragment is compared, because the rest of the text is the database's own wording.
  EXPECT_NE(body(refused)["errors"][0]["message"].get<std::string>().find("foreign key"), std::string::npos)
      << refused.body;
  EXPECT_NE(user_id("rm"), 0);
  // A refused deletion is all or nothing: the token would have gone with the user, yet it is still
  // there after the failure.
  EXPECT_EQ(db_->rows("SELECT id FROM auth_email_tokens WHERE user_id = %s", {rm_id}).size(), 1u);
}

TEST_F(UsersApiTest, LockAndUnlock) {
  auto admin = signed_in("admin");
  const std::string op = std::to_string(user_id("op"));
  // A count above zero makes it visible later that unlocking resets it.
  db_->sql("UPDATE users SET failed_login_attempts = 2 WHERE username = 'op'");
  auto locked = call(*admin, "POST", "/users/" + op + "/lock");
  EXPECT_EQ(body(locked), (Json{{"success", true}, {"message", "Пользователь заблокирован"}}));
  EXPECT_EQ(Browser(*served_).login("op", kPassword).status, 200);  // the page again, refused
  // A lock set by an administrator has no end time, so it lasts until someone unlocks the user.
  EXPECT_EQ(user_row("op")["locked_until"], nullptr);
  auto unlocked = call(*admin, "POST", "/users/" + op + "/unlock");
  EXPECT_EQ(body(unlocked), (Json{{"success", true}, {"message", "Пользователь разблокирован"}}));
  // Unlocking also clears the earlier failures, so the user does not start two steps closer to the
  // next lock.
  EXPECT_EQ(user_row("op")["failed_login_attempts"], 0);
  EXPECT_EQ(Browser(*served_).login("op", kPassword).status, 302);
}

TEST_F(UsersApiTest, PublicAccessSwitches) {
  auto admin = signed_in("admin");
  auto op = signed_in("op");
  auto pm = signed_in("pm");
  const std::string op_id = std::to_string(user_id("op"));
  const std::string admin_id = std::to_string(user_id("admin"));
  // The two routes check in different orders. This one looks for supported fields first, so even a
  // user without the permission gets 400 for an empty body; the public-access route below tests
  // the permission first and answers 403.
  EXPECT_EQ(plain_error(call(*op, "PATCH", "/users/" + op_id, Json::object())), "400 No supported fields");
  EXPECT_EQ(plain_error(call(*op, "PATCH", "/users/" + op_id + "/public-access", Json::object())), "403 Forbidden");
  // With the permission in place the same empty body gets as far as the check for the required
  // field.
  EXPECT_EQ(plain_error(call(*pm, "PATCH", "/users/" + op_id + "/public-access", Json::object())),
            "400 public_api_blocked required");
  // Both routes protect administrators from being blocked, even when an administrator asks.
  for (const std::string suffix : {"", "/public-access"})
    EXPECT_EQ(plain_error(call(*admin, "PATCH", "/users/" + admin_id + suffix, Json{{"public_api_blocked", true}})),
              "400 Cannot block admin user");
  // The number 1 is accepted as true, and the answer turns it into a real boolean.
  auto blocked = call(*pm, "PATCH", "/users/" + op_id, Json{{"public_api_blocked", 1}});
  EXPECT_EQ(body(blocked), (Json{{"success", true}, {"public_api_blocked", true}}));
  EXPECT_EQ(db_->rows("SELECT public_api_blocked FROM users WHERE username = 'op'")[0]["public_api_blocked"], 1);
  auto cleared = call(*pm, "PATCH", "/users/" + op_id + "/public-access", Json{{"public_api_blocked", false}});
  EXPECT_EQ(body(cleared), (Json{{"success", true}, {"public_api_blocked", false}}));
}

TEST_F(UsersApiTest, Roles) {
  auto rm = signed_in("rm");
  auto pm = signed_in("pm");
  // Exactly the longest allowed role name; one letter more is refused below.
  const std::string n32(32, 'n');
  // The entries run in order: "spaced" conflicts near the end only because the first entry was
  // stored with its outer spaces removed. A missing type becomes "custom", and "OPERATOR" is
  // stored in lower case.
  struct Case {
    Json body;
    std::string outcome;  // status and the stored role's name/type, or the refusal text
  } cases[] = {
      {Json{{"name", "  spaced  "}}, "201 spaced custom"},
      {Json{{"name", "adm"}, {"role_type", "admin"}}, "422 Недопустимый тип роли"},
      {Json{{"name", "sys"}, {"role_type", "system"}}, "422 Недопустимый тип роли"},
      {Json{{"name", "ops2"}, {"role_type", "OPERATOR"}}, "201 ops2 operator"},
      {Json{{"name", n32}}, "201 " + n32 + " custom"},
      {Json{{"name", n32 + "x"}}, "422 Имя роли не длиннее 32 символов"},
      {Json{{"name", "spaced"}}, "409 Роль с таким именем уже существует"},
      {Json::object(), "422 Имя роли обязательно"},
  };
  for (const auto& c : cases) {
    auto r = call(*rm, "POST", "/roles", c.body);
    const Json b = body(r);
    // A created role is summed up from the answer, for example "201 ops2 operator"; anything else
    // is reduced to its status and error text.
    const std::string got = r.status == 201 ? "201 " + b["role"]["name"].get<std::string>() + " " +
                                                  b["role"]["role_type"].get<std::string>()
                                            : plain_error(r);
    EXPECT_EQ(got, c.outcome) << c.body;
  }
  auto spaced = call(*rm, "GET", "/roles/" + std::to_string(db_->role_id("spaced")));
  ASSERT_EQ(spaced.status, 200);
  // The role was created with a name only, so this and the next two checks show the defaults: no
  // permissions, a minimum password length of 8 and no system mark.
  EXPECT_EQ(body(spaced)["role"]["permissions"], Json::array());
  EXPECT_EQ(body(spaced)["role"]["password_policy"]["min_length"], 8);
  EXPECT_EQ(body(spaced)["role"]["is_system"], false);

  auto cleaned = call(*rm, "POST", "/roles",
                      Json{{"name", "cleaned"}, {"permissions", Json::array({"db_view", "db_view", "*", "audit_view", "bogus"})}});
  // Five names go in and two come out: the repeated "db_view", the wildcard and the unknown name
  // are dropped, and the rest is sorted.
  EXPECT_EQ(body(cleaned)["role"]["permissions"], Json::array({"audit_view", "db_view"}));
  // The column is compared as text, so the space after the comma is part of the stored format.
  EXPECT_EQ(db_->rows("SELECT permissions FROM roles WHERE name = 'cleaned'")[0]["permissions"],
            R"(["audit_view", "db_view"])");

  // Inserted by SQL because the API drops the wildcard from a permission list, as the role above
  // shows.
  db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES ('root', 'super_admin', '[\"*\"]')");
  const std::string root = std::to_string(db_->role_id("root"));
  EXPECT_EQ(plain_error(call(*rm, "PATCH", "/roles/" + root, Json{{"permissions", Json::array({"db_view"})}})),
            "403 Permissions системной роли нельзя изменить");
  // Only the permissions of a system role are fixed; its password policy can still be changed.
  auto policy = call(*rm, "PATCH", "/roles/" + root, Json{{"password_policy", Json{{"min_length", 14}}}});
  ASSERT_EQ(policy.status, 200) << policy.body;
  EXPECT_EQ(body(policy)["role"]["password_policy"]["min_length"], 14);
  EXPECT_EQ(plain_error(call(*rm, "GET", "/roles/99999")), "404 Role not found");
  EXPECT_EQ(plain_error(call(*rm, "PATCH", "/roles/99999", Json{{"permissions", Json::array()}})),
            "404 Role not found");
  EXPECT_EQ(plain_error(call(*rm, "DELETE", "/roles/99999")), "404 Роль не найдена");
  // pubmgr is held by pm since SetUp, and a role in use cannot be deleted.
  const std::string held = std::to_string(db_->role_id("pubmgr"));
  EXPECT_EQ(plain_error(call(*rm, "DELETE", "/roles/" + held)), "403 Нельзя удалить роль с назначенными пользователями");
  EXPECT_NE(db_->role_id("pubmgr"), 0);
  EXPECT_EQ(body(call(*rm, "DELETE", "/roles/" + std::to_string(db_->role_id("ops2")))), (Json{{"success", true}}));
  EXPECT_EQ(db_->role_id("ops2"), 0);

  // Each key needs its own permission.
  const std::string spaced_id = std::to_string(db_->role_id("spaced"));
  auto block = call(*pm, "PATCH", "/roles/" + spaced_id, Json{{"public_api_blocked", true}});
  ASSERT_EQ(block.status, 200) << block.body;
  EXPECT_EQ(body(block)["role"]["public_api_blocked"], true);
  // One key that the caller may not change refuses the whole request, so the allowed key is not
  // applied either.
  EXPECT_EQ(style(call(*pm, "PATCH", "/roles/" + spaced_id, Json{{"public_api_blocked", false}, {"description", "x"}})),
            "F");
  // An empty body does not pass for lack of keys: it needs the permission to manage roles, which
  // pm lacks and rm has.
  EXPECT_EQ(style(call(*pm, "PATCH", "/roles/" + spaced_id, Json::object())), "F");
  EXPECT_EQ(style(call(*rm, "PATCH", "/roles/" + spaced_id, Json{{"public_api_blocked", false}})), "F");
  // Changes nothing and returns the role as it is. The value is still true, so neither of the
  // refused requests above wrote its false.
  EXPECT_EQ(body(call(*rm, "PATCH", "/roles/" + spaced_id, Json::object()))["role"]["public_api_blocked"], true);

  const Json list = body(call(*pm, "GET", "/roles"))["roles"];
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["name"], "admin");
  // Entries of the list leave out this field, which the answer for a single role carries.
  EXPECT_FALSE(list[0].contains("is_system"));
  // The size of the whole permission catalogue: adding or removing a permission means changing
  // this number.
  EXPECT_EQ(body(call(*rm, "GET", "/permissions"))["permissions"].size(), 50u);
}

TEST_F(UsersApiTest, GroupsSessionsAndHistory) {
  auto admin = signed_in("admin");
  EXPECT_EQ(plain_error(call(*admin, "POST", "/user-groups")), "400 Name required");
  auto made = call(*admin, "POST", "/user-groups", Json{{"name", "ops"}, {"description", "d"}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto twice = call(*admin, "POST", "/user-groups", Json{{"name", "ops"}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(body(twice)["success"], false);
  // Only the presence of a message is checked for the repeated name, not its wording.
  EXPECT_TRUE(body(twice)["error"].is_string());
  const std::string members = "/user-groups/" + std::to_string(body(made)["group"]["id"].get<int64_t>()) + "/users";
  // An unknown user is reported as a failed operation with 500, not as 404.
  EXPECT_EQ(plain_error(call(*admin, "POST", members, Json{{"user_id", 99999}})), "500 Failed to add user to group");
  EXPECT_EQ(body(call(*admin, "POST", members, Json{{"user_id", user_id("op")}}))["message"], "User added to group");
  // Index 0 is this group, as the repeated creation was refused and stored no second one.
  EXPECT_EQ(body(call(*admin, "GET", "/user-groups"))["groups"][0]["user_count"], 1);
  EXPECT_EQ(body(call(*admin, "DELETE", members, Json{{"user_id", user_id("op")}}))["message"],
            "User removed from group");

  EXPECT_EQ(plain_error(call(*admin, "POST", "/sessions/unknown/terminate")), "500 Failed to terminate session");
  // Two separate logins of one user, so that ending one session can be told apart from ending them
  // all.
  auto op1 = signed_in("op");
  auto op2 = signed_in("op");
  const std::string op_id = std::to_string(user_id("op"));
  EXPECT_EQ(body(call(*admin, "GET", "/sessions?user_id=" + op_id))["sessions"].size(), 2u);
  // A user id that is not a number drops the filter instead of matching nothing: the three
  // sessions are the administrator's one and the operator's two.
  EXPECT_EQ(body(call(*admin, "GET", "/sessions?user_id=x"))["sessions"].size(), 3u);
  const std::string one = op1->session()["_id"];
  EXPECT_EQ(body(call(*admin, "POST", "/sessions/" + one + "/terminate"))["message"], "Session terminated");
  // 401 means that the session is gone. The second browser gets "F" on the same route: still
  // signed in and merely without the permission.
  EXPECT_EQ(style(call(*op1, "GET", "/roles")), "401");
  EXPECT_EQ(style(call(*op2, "GET", "/roles")), "F");
  auto all = call(*admin, "POST", "/users/" + op_id + "/sessions/terminate");
  // The count is 1, not 2, because the other session was ended just before.
  EXPECT_EQ(body(all), (Json{{"success", true}, {"message", "1 sessions terminated"}, {"count", 1}}));
  EXPECT_EQ(style(call(*op2, "GET", "/roles")), "401");

  // Paging: a limit that is no number counts as absent (100).
  const std::string admin_id = std::to_string(user_id("admin"));
  // Twelve rows under an action type of their own, so entries recorded by other requests do not
  // disturb the counts.
  for (int i = 0; i < 12; ++i)
    db_->sql("INSERT INTO user_action_history (user_id, action_type, created_at) VALUES (%s, 'paged', NOW())",
             {user_id("admin")});
  // With the limit back at 100, an offset of 10 leaves 12 - 10 = 2 rows.
  EXPECT_EQ(body(call(*admin, "GET", "/user-actions?action_type=paged&limit=x&offset=10"))["history"].size(), 2u);
  EXPECT_EQ(body(call(*admin, "GET", "/user-actions?action_type=paged&limit=5"))["history"].size(), 5u);
  // Both filters apply together: the administrator has history, but none of this type.
  EXPECT_EQ(body(call(*admin, "GET", "/user-actions?user_id=" + admin_id + "&action_type=none"))["history"].size(), 0u);
}

TEST_F(UsersApiTest, AuthSettings) {
  // With the table empty, the answers below must come from the built-in defaults, and the later
  // check that refused changes wrote nothing can simply look for rows.
  db_->sql("DELETE FROM auth_settings");  // the schema pass seeds the defaults
  auto admin = signed_in("admin");
  EXPECT_EQ(body(call(*admin, "GET", "/auth/settings/public"))["data"],
            (Json{{"require_email_verification", true},
                  {"allow_public_registration", true},
                  {"default_role_id", nullptr},
                  {"confirmation_base_url", ""}}));
  EXPECT_EQ(body(call(*admin, "GET", "/auth/settings/lockout"))["data"],
            (Json{{"max_attempts", 3}, {"window_seconds", 300}, {"duration_seconds", 10800}}));

  // Covers wrong types, values out of range and an unknown role. 2147483648 is one more than a
  // signed 32-bit integer can hold. Two entries pair a valid key with a bad one to show that the
  // valid half is not stored alone.
  struct Bad {
    const char* which;
    Json body;
  } bad[] = {
      {"lockout", Json{{"max_attempts", "abc"}}},
      {"lockout", Json{{"max_attempts", 2.5}}},
      {"lockout", Json{{"max_attempts", true}}},
      {"lockout", Json{{"window_seconds", -1}}},
      {"lockout", Json{{"max_attempts", 0}}},
      {"lockout", Json{{"duration_seconds", 2147483648LL}}},
      {"lockout", Json{{"max_attempts", 5}, {"duration_seconds", -1}}},
      {"public", Json{{"default_role_id", 99999}}},
      {"public", Json{{"require_email_verification", "yes"}}},
      {"public", Json{{"allow_public_registration", false}, {"confirmation_base_url", 5}}},
  };
  for (const auto& b : bad) {
    auto r = call(*admin, "PATCH", std::string("/auth/settings/") + b.which, b.body);
    EXPECT_EQ(r.status, 400) << b.body << r.body;
    EXPECT_EQ(body(r)["errors"][0]["code"], "value_error") << b.body;
  }
  // The whole body is checked before anything is written, unlike the user edit route, which stores
  // field by field.
  EXPECT_TRUE(db_->rows("SELECT * FROM auth_settings").empty());

  // The largest accepted duration, one below the refused value above. The unknown key "other" is
  // ignored rather than refused.
  auto most = call(*admin, "PATCH", "/auth/settings/lockout", Json{{"duration_seconds", 2147483647}, {"other", 1}});
  EXPECT_EQ(body(most)["data"]["duration_seconds"], 2147483647);
  auto five = call(*admin, "PATCH", "/auth/settings/lockout", Json{{"max_attempts", 5}, {"duration_seconds", 60}});
  // A change is merged into the current settings: window_seconds was not sent and keeps its
  // default of 300.
  EXPECT_EQ(body(five)["data"], (Json{{"max_attempts", 5}, {"window_seconds", 300}, {"duration_seconds", 60}}));
  auto pub = call(*admin, "PATCH", "/auth/settings/public",
                  Json{{"default_role_id", db_->role_id("pubmgr")}, {"confirmation_base_url", "https://x.io"}});
  EXPECT_EQ(body(pub)["data"]["default_role_id"], db_->role_id("pubmgr"));
  EXPECT_EQ(body(pub)["data"]["confirmation_base_url"], "https://x.io");

  // The next public logins lock after five failures.
  db_->sql("UPDATE users SET email = 'op@x.io', email_verified = TRUE WHERE username = 'op'");
  // Uses a new browser each time and the public login route, outside the admin prefix, so the
  // failures are counted on the server and not in a session.
  auto login = [&](const std::string& password) {
    return Browser(*served_).call("POST", "/api/v1/auth/login", Json{{"username", "op"}, {"password", password}});
  };
  // max_attempts was set to 5 above: four failures must leave the user open, and the fifth sets
  // the lock. With the default of 3 the check after this loop would fail.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("wrong").status, 401) << i;
  EXPECT_EQ(user_row("op")["is_locked"], 0);
  EXPECT_EQ(login("wrong").status, 401);
  EXPECT_EQ(user_row("op")["is_locked"], 1);
  EXPECT_NE(login(kPassword).status, 200);  // the address is locked as well, and is checked first

  // A configured value wins in the answer.
  config_->set("auth.lockout.max_attempts", 7);
  // A second server is built after the configuration was changed, so that it starts with the
  // configured limit.
  host::WebServer configured(*config_, clock_);
  // Points the new server at the same scratch database, where the admin account used for the login
  // lives.
  configured.services().slots->attach_database(std::make_shared<db::DatabaseManager>(db_->scratch().section()));
  // Declared after the server it serves, so it is torn down first.
  hosttest::ServedApp served(configured.app_ptr());
  Browser b(served);
  ASSERT_EQ(b.login("admin", kPassword).status, 302);
  http::HeaderList h{{"X-CSRF-Token", b.session()["csrf_token"].get<std::string>()}};
  auto over = b.call("PATCH", kAdmin + "/auth/settings/lockout", Json{{"max_attempts", 4}}, h);
  EXPECT_EQ(body(over)["data"]["max_attempts"], 7) << over.body;
}

TEST_F(UsersApiTest, ResendVerification) {
  wire_fake_mail();
  auto rs = signed_in("rs");
  // The resend permission opens none of the settings routes, although they belong to the same API.
  EXPECT_EQ(style(call(*rs, "GET", "/auth/settings/public")), "F");
  // Both users get an address, so the verified flag is what sets their two outcomes apart.
  db_->sql("UPDATE users SET email = 'rm@x.io', email_verified = TRUE WHERE username = 'rm'");
  db_->sql("UPDATE users SET email = 'op@x.io', email_verified = FALSE WHERE username = 'op'");
  auto verified = call(*rs, "POST", "/users/" + std::to_string(user_id("rm")) + "/send-email-verification");
  ASSERT_EQ(verified.status, 200) << verified.body;
  // An address that is already verified is not an error: the reply is 200 and says that nothing
  // was sent.
  EXPECT_EQ(body(verified)["data"], (Json{{"sent", false}, {"message", "Email already verified"}}));
  auto missing = call(*rs, "POST", "/users/99999/send-email-verification");
  EXPECT_EQ(missing.status, 404);
  // This refusal carries its code at the top level of the body, so envelope_error would not fit
  // it.
  EXPECT_EQ(body(missing)["code"], "invalid_credentials");
  EXPECT_EQ(body(missing)["success"], false);
  // Neither the verified user nor the unknown id may cause a letter; this has to be checked before
  // the real one goes out.
  EXPECT_TRUE(provider_->queued.empty() && provider_->sent.empty());
  auto sent = call(*rs, "POST", "/users/" + std::to_string(user_id("op")) + "/send-email-verification");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(body(sent)["data"]["sent"], true);
  // The sum of both lists counts the letter whether it is still waiting or already delivered.
  const auto letters = provider_->queued.size() + provider_->sent.size();
  EXPECT_EQ(letters, 1u);
  // The letter comes with exactly one open token, and the two requests before it created none.
  EXPECT_EQ(db_->rows("SELECT id FROM auth_email_tokens WHERE used_at IS NULL").size(), 1u);
}

}  // namespace
}  // namespace qv::identity
