// The public authentication API of the real web host (in-process on loopback, MariaDB, moved
// clock), with letters kept in memory: registration and verification, tokens and audiences,
// profile, address and password changes, TOTP enrolment, the rate limit and the envelope.
#include <gtest/gtest.h>

#include <string>

#include "identity/jwt_auth_manager.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/unified_auth_manager.hpp"
#include "public_letters_fake.hpp"
#include "support/fake_mail_provider.hpp"
#include "web_host_fixture.hpp"

namespace qv::identity {
namespace {

using identitytest::Browser;
using identitytest::kPassword;
using std::chrono::seconds;

// Calls the public authentication API over HTTP and compares status, error code and envelope,
// looking into the database or the host's own token and TOTP managers where an answer does not
// show enough. The fixture builds on WebHostTest and adds helpers for requests, registration and
// login. Tokens pass by hand: login_ok returns the pair and the test gives the access token to
// later calls. Letters must be wired before a test registers a user or changes an address, because
// both send one. Tests that depend on elapsed time advance clock_ themselves.
const std::string kApi = "/api/v1/auth";
// Accepted by the password policy, unlike "alllower" further down.
const std::string kGood = "Register1pw";

class PublicAuthApiTest : public identitytest::WebHostTest {
 protected:
  // Prepares the host and then the one account the tests log in with without registering it.
  void SetUp() override {
    identitytest::WebHostTest::SetUp();
    // A skip or a fatal failure in the base SetUp just returns to this point, so without the check
    // the next line could use a database that was never opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // A login with an unverified address is answered with 403 email_not_verified, which would stop
    // the tests that start as admin.
    db_->sql("UPDATE users SET email_verified = TRUE WHERE username = 'admin'");
  }
  // Makes the service hand its letters to letters_ whatever settings it passes, so a test can read
  // the raw token that otherwise leaves only by mail. The gateway test wires the real letters
  // instead.
  void wire_letters() {
    web_->services().public_auth_service->wire_mail_gateway([this](auto) { return letters_; });
  }
  static Json body(const http::ClientResponse& r) { return Json::parse(r.body); }
  // An empty token leaves the Authorization header out, which the 401 check on /me without a token
  // relies on.
  http::ClientResponse call(const std::string& method, const std::string& path, const Json& b = nullptr,
                            const std::string& token = "") {
    http::HeaderList h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return Browser(*served_).call(method, kApi + path, b, h);
  }
  // Sends the text unchanged but labelled as JSON. This is needed for malformed bodies, which call
  // cannot express because it takes a Json value.
  http::ClientResponse raw_post(const std::string& path, const std::string& text) {
    return served_->call("POST", kApi + path, {{"Content-Type", "application/json"}}, text);
  }
  http::ClientResponse register_user(const std::string& name, const std::string& email) {
    return call("POST", "/register",
                Json{{"username", name}, {"email", email}, {"password", kGood}, {"consent_pd", true}});
  }
  // Returns the data part of the answer with the token pair. The status is checked with EXPECT
  // because ASSERT cannot be used in a function that returns a value, so after a failed login the
  // test runs on without usable tokens.
  Json login_ok(const std::string& name, const std::string& password, const std::string& code = "") {
    Json b{{"username", name}, {"password", password}};
    if (!code.empty()) b["mfa_code"] = code;
    auto r = call("POST", "/login", b);
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["data"];
  }
  // Gives text such as "401 token_invalid". An answer without an error code makes the conversion
  // throw, so a success cannot pass for a refusal.
  static std::string error_code(const http::ClientResponse& r) {
    return std::to_string(r.status) + " " + body(r)["error"]["code"].get<std::string>();
  }

  // Shared between the fixture and the service, so what the service sends can be read here.
  std::shared_ptr<identitytest::FakeLetters> letters_ = std::make_shared<identitytest::FakeLetters>();
};

TEST_F(PublicAuthApiTest, RegisterVerifyThenLogin) {
  wire_letters();
  auto reg = register_user("alice", "Alice@Example.io");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(body(reg)["data"]["email_verified"], false);
  EXPECT_EQ(body(reg)["data"]["message"], "Registration successful");
  ASSERT_EQ(letters_->sent().size(), 1u);
  const auto letter = letters_->sent()[0];
  EXPECT_EQ(letter.to, "alice@example.io");
  // The raw token may exist in the letter alone. Whole rows are searched, so a column that stored
  // it under another name would be caught too.
  for (const auto& table : {"users", "auth_email_tokens"})
    for (const auto& row : db_->rows(std::string("SELECT * FROM ") + table))
      EXPECT_EQ(row.dump().find(letter.raw_token), std::string::npos) << table;

  auto early = call("POST", "/login", Json{{"username", "alice"}, {"password", kGood}});
  EXPECT_EQ(error_code(early), "403 email_not_verified");
  // The password was right, so the refusal must not count as a failed attempt and bring the
  // account closer to a lockout.
  EXPECT_EQ(db_->rows("SELECT failed_login_attempts FROM users WHERE username = 'alice'")[0]["failed_login_attempts"],
            0);

  auto verified = call("POST", "/email/verify", Json{{"token", letter.raw_token}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(body(verified)["data"], (Json{{"verified", true}, {"message", "Email verified successfully"}}));
  // A token works once; the second use gets a message of its own under the general token_invalid
  // code.
  auto again = call("POST", "/email/verify", Json{{"token", letter.raw_token}});
  EXPECT_EQ(error_code(again), "400 token_invalid");
  EXPECT_EQ(body(again)["error"]["message"], "Verification token already used");

  Json pair = login_ok("alice", kGood);
  EXPECT_EQ(pair["token_type"], "Bearer");
  EXPECT_EQ(pair["mfa_required"], false);
  auto me = call("GET", "/me", nullptr, pair["access_token"]);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(body(me)["data"]["username"], "alice");
  EXPECT_EQ(body(me)["data"]["email_verified"], true);
  // Registration assigns no role, so the role is null and the permission list is empty.
  EXPECT_TRUE(body(me)["data"]["role"].is_null());
  EXPECT_EQ(body(me)["data"]["permissions"], Json::array());
}

// The real letters over a mail gateway: no provider, one whose outbox throws, then one that
// takes the letters; its outbox drops repeated idempotency keys.
TEST_F(PublicAuthApiTest, LettersThroughTheMailGateway) {
  // Still empty at the first registration. The gateway reads this same registry, so a provider
  // registered later is found without wiring again.
  auto registry = std::make_shared<CapabilityRegistry>();
  web_->services().public_auth_service->wire_mail_gateway([&](auto settings) {
    return mail_account_letters(std::make_shared<MailGateway>(registry, clock_), std::move(settings));
  });
  auto provider = std::make_shared<test::FakeMailProvider>();
  EXPECT_EQ(error_code(register_user("bob", "bob@x.io")), "503 mail_unavailable");
  provider->throw_send = true;
  registry->register_capability("mail", provider, "mailer");
  EXPECT_EQ(error_code(register_user("bob", "bob@x.io")), "503 mail_unavailable");
  // Neither failed registration may leave a user or a token behind; otherwise "bob" could not
  // register with the same name and address below.
  EXPECT_TRUE(db_->rows("SELECT id FROM users WHERE username = 'bob'").empty());
  EXPECT_TRUE(db_->rows("SELECT id FROM auth_email_tokens").empty());

  provider->throw_send = false;
  ASSERT_EQ(register_user("bob", "bob@x.io").status, 201);
  ASSERT_EQ(provider->queued.size(), 1u);
  const Json vars = provider->queued[0].variables;
  EXPECT_EQ(vars["expires_hours"], "24");
  const std::string url = vars["confirm_url"];
  // Finds the token in the link by searching from the end; "?token=" has 7 characters, hence the 7
  // skipped below.
  const auto at = url.rfind("?token=");
  ASSERT_NE(at, std::string::npos) << url;
  const std::string raw = url.substr(at + 7);
  EXPECT_EQ(raw.size(), 43u);
  EXPECT_EQ(call("POST", "/email/verify", Json{{"token", raw}}).status, 200);

  Json pair = login_ok("bob", kGood);
  call("PATCH", "/me", Json{{"email", "one@x.io"}}, pair["access_token"]);
  call("PATCH", "/me", Json{{"email", "two@x.io"}}, pair["access_token"]);
  // One registration letter and two change letters make 3. Had both changes used the same
  // idempotency key, the outbox would have dropped the second and left 2.
  EXPECT_EQ(provider->queued.size(), 3u) << "each change letter carries its own token";
}

TEST_F(PublicAuthApiTest, TokensAudiencesRefreshAndLogout) {
  Json pair = login_ok("admin", kPassword);
  auto me = call("GET", "/me", nullptr, pair["access_token"]);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(body(me)["data"]["role"], "super_admin");
  // 50 is the full size of the permission catalogue.
  EXPECT_EQ(body(me)["data"]["permissions"].size(), 50u);

  // A refresh token is no substitute for an access token, although both come from the same login.
  EXPECT_EQ(call("GET", "/me", nullptr, pair["refresh_token"]).status, 401);
  auto& jwt = *web_->services().unified_auth_manager->jwt_manager;
  // Made by the host's own manager, so the token itself is valid and just its audience is wrong:
  // 403 here, against 401 for a missing token.
  EXPECT_EQ(call("GET", "/me", nullptr, jwt.generate_access_token(1, "admin", true, "", {}, AUD_ADMIN)).status, 403);
  EXPECT_EQ(call("GET", "/me").status, 401);

  // Moves the time of issue, so the new access token can be told from the first one below.
  clock_->advance(seconds(2));
  auto refreshed = call("POST", "/token/refresh", Json{{"refresh_token", pair["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  // Refreshing replaces the access token alone; the client keeps using the same refresh token.
  EXPECT_EQ(body(refreshed)["data"]["refresh_token"], pair["refresh_token"]);
  EXPECT_NE(body(refreshed)["data"]["access_token"], pair["access_token"]);
  auto wrong_type = call("POST", "/token/refresh", Json{{"refresh_token", pair["access_token"]}});
  EXPECT_EQ(error_code(wrong_type), "401 token_invalid");
  EXPECT_EQ(body(wrong_type)["error"]["message"], "Invalid token type");

  auto out = call("POST", "/logout", nullptr, pair["access_token"]);
  EXPECT_EQ(body(out), (Json{{"success", true}, {"message", "Logged out"}}));
  // The token was accepted before the logout and no time has passed since, so it is the logout
  // that ends it and not its expiry.
  EXPECT_EQ(call("GET", "/me", nullptr, pair["access_token"]).status, 401);
  EXPECT_EQ(call("POST", "/token/refresh", Json{{"refresh_token", pair["refresh_token"]}}).status, 200)
      << "a logout without a body leaves the refresh token";
}

TEST_F(PublicAuthApiTest, ProfileAddressAndPasswordChanges) {
  wire_letters();
  Json pair = login_ok("admin", kPassword);
  const std::string token = pair["access_token"];
  // With both fields sent the user name is changed and the address ignored: no letter goes out for
  // it, which is why just two are counted further down.
  auto renamed = call("PATCH", "/me", Json{{"username", "  root  "}, {"email", "ignored@x.io"}}, token);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(body(renamed)["data"]["username"], "root");
  // After trimming a single character is left, which is too short for a name.
  EXPECT_EQ(error_code(call("PATCH", "/me", Json{{"username", "  a "}}, token)), "422 validation_error");

  auto first = call("PATCH", "/me", Json{{"email", "one@x.io"}}, token);
  ASSERT_EQ(first.status, 200) << first.body;
  // The address is merely pending at this point; it changes once the token from the letter is
  // confirmed.
  EXPECT_EQ(body(first)["data"], (Json{{"pending_email", "one@x.io"}, {"message", "Confirmation email sent"}}));
  call("PATCH", "/me", Json{{"email", "two@x.io"}}, token);
  auto sent = letters_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].token_id, sent[1].token_id);
  // This token was never presented before. Asking for a second change used it up, so an older
  // letter cannot bring back the address that was given up.
  EXPECT_EQ(body(call("POST", "/email/verify", Json{{"token", sent[0].raw_token}}))["error"]["message"],
            "Verification token already used");
  EXPECT_EQ(call("POST", "/email/verify", Json{{"token", sent[1].raw_token}}).status, 200);
  // The access token issued before both changes still works and shows the new address.
  EXPECT_EQ(body(call("GET", "/me", nullptr, token))["data"]["email"], "two@x.io");

  auto pw = [&](const Json& b) { return call("PATCH", "/me/password", b, token); };
  // An empty current password, a wrong one and a new one that breaks the policy are told apart by
  // message or code.
  EXPECT_EQ(body(pw(Json{{"current_password", ""}, {"new_password", "Newpass12"}}))["error"]["message"],
            "Current password is required");
  EXPECT_EQ(body(pw(Json{{"current_password", "wrong"}, {"new_password", "Newpass12"}}))["error"]["message"],
            "Current password is incorrect");
  EXPECT_EQ(error_code(pw(Json{{"current_password", kPassword}, {"new_password", "alllower"}})),
            "422 password_policy_violation");
  auto changed = pw(Json{{"current_password", kPassword}, {"new_password", "Newpass12"}});
  EXPECT_EQ(body(changed), (Json{{"success", true}, {"message", "Password updated"}}));
  // Logs in with the new name and the new password together, so both changes have reached the
  // login.
  login_ok("root", "Newpass12");
}

TEST_F(PublicAuthApiTest, TotpEnrolment) {
  Json pair = login_ok("admin", kPassword);
  const std::string token = pair["access_token"];
  auto setup = call("POST", "/mfa/setup", nullptr, token);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = body(setup)["data"]["secret"];
  auto& mfa = *web_->services().mfa_manager;
  // The client sends the secret back along with a code made from it, and both must hold: first the
  // secret is unreadable, then the code is empty.
  EXPECT_EQ(error_code(call("POST", "/mfa/enable", Json{{"secret", "not base32!"}, {"code", "123456"}}, token)),
            "400 mfa_invalid");
  EXPECT_EQ(error_code(call("POST", "/mfa/enable", Json{{"secret", secret}, {"code", ""}}, token)), "400 mfa_invalid");
  // The code comes from the host's own manager, so both sides work from the same time.
  auto on = call("POST", "/mfa/enable", Json{{"secret", secret}, {"code", mfa.generate_totp(secret)}}, token);
  EXPECT_EQ(body(on), (Json{{"success", true}, {"message", "MFA enabled"}}));

  // The password is right but the code is missing. The extra flag tells a client to ask for a
  // code, and the absence of retry_after shows that this is no lockout.
  auto asked = call("POST", "/login", Json{{"username", "admin"}, {"password", kPassword}});
  EXPECT_EQ(error_code(asked), "401 mfa_required");
  EXPECT_EQ(body(asked)["error"]["mfa_required"], true);
  EXPECT_FALSE(body(asked)["error"].contains("retry_after"));
  login_ok("admin", kPassword, mfa.generate_totp(secret));

  // Turning it off takes the password and a current code; a valid access token comes on top of
  // them.
  auto off = call("POST", "/mfa/disable",
                  Json{{"current_password", kPassword}, {"code", mfa.generate_totp(secret)}}, token);
  EXPECT_EQ(body(off), (Json{{"success", true}, {"message", "MFA disabled"}}));
  login_ok("admin", kPassword);
}

TEST_F(PublicAuthApiTest, RateLimitLockoutHeadersAndBodyChecks) {
  wire_letters();
  // Registers at seconds 1 to 5, which uses up the limit of 5 for this path.
  for (int i = 0; i < 5; ++i) {
    clock_->advance(seconds(1));
    register_user("u" + std::to_string(i), "u" + std::to_string(i) + "@x.io");
  }
  auto limited = register_user("u6", "u6@x.io");
  EXPECT_EQ(error_code(limited), "429 rate_limited");
  // The sixth attempt comes at second 5. The oldest one, from second 1, leaves the 60 s window at
  // 61, and 61 - 5 = 56.
  EXPECT_EQ(body(limited)["error"]["retry_after"], 56);
  EXPECT_EQ(limited.header("Retry-After").value_or(""), "56");
  EXPECT_NE(call("GET", "/login").status, 429) << "only POST is counted";

  // Three wrong passwords from this address lock it: 429 with Retry-After.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(error_code(call("POST", "/login", Json{{"username", "admin"}, {"password", "bad"}})),
              "401 invalid_credentials");
  // The password is right this time, yet the lock on the address comes first. The registrations
  // above did not use up the budget of /login, or the wrong passwords would have been answered
  // with 429 too.
  auto blocked = call("POST", "/login", Json{{"username", "admin"}, {"password", kPassword}});
  EXPECT_EQ(error_code(blocked), "429 ip_temporarily_blocked");
  // Header and body must name the same number of seconds, whatever it is.
  EXPECT_EQ(blocked.header("Retry-After").value_or(""), body(blocked)["error"]["retry_after"].dump());

  // Bodies: not JSON, a list, a number as a name, a short password (named, not echoed).
  EXPECT_EQ(error_code(raw_post("/email/verify", "{not json")), "422 validation_error");
  // A list is valid JSON, but the request needs an object, so it is refused just like text that
  // cannot be parsed.
  EXPECT_EQ(error_code(raw_post("/email/verify", "[1, 2]")), "422 validation_error");
  auto number = call("POST", "/token/refresh", Json{{"refresh_token", 5}});
  // The details name the field at fault, so a client can tell which value to correct while the
  // message stays general.
  EXPECT_EQ(body(number)["error"]["details"][0]["loc"], Json::array({"refresh_token"}));
  EXPECT_EQ(body(number)["error"]["message"], "Invalid request payload");
}

}  // namespace
}  // namespace qv::identity
