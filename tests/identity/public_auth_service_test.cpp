// The public accounts against a real MariaDB with the whole core schema and a clock that moves
// only when told: settings resolution and checks, lockout by account and by address, atomic
// counting and registration under parallel requests, tokens and redemption.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "db/row_values.hpp"
#include "identity/auth_settings_repository.hpp"
#include "identity/email_token_repository.hpp"
#include "identity/password_hash.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/public_auth_service.hpp"
#include "identity_test_db.hpp"
#include "kernel/clock.hpp"
#include "public_letters_fake.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::identity {
namespace {

using std::chrono::seconds;
// Ten characters with an uppercase letter, lowercase letters and a digit: it meets the default
// policy but fails one that asks for 12. add_user hashes it and registration() submits it, so both
// kinds of account log in with it.
const std::string kGood = "Correct1pw";

// Services built within one test share its database, clock and letters, and differ by
// configuration and by whether letters are wired. A test can therefore set up state through one
// service and check it through another.
class PublicAuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<identitytest::IdentityDb>("pubauth", /*full_schema=*/true);
  }
  std::shared_ptr<PublicAuthService> service(Json config = Json::object(), bool with_letters = true) {
    PublicAuthServiceDeps d;
    d.config = std::move(config);
    d.engine = db_->engine();
    d.clock = clock_;
    // Without this, the dependency stays null, which stands for a service that has no way to send
    // mail. Operations that need a letter then answer mail_unavailable.
    if (with_letters) d.letters = letters_;
    return std::make_shared<PublicAuthService>(std::move(d));
  }
  // The extra texts are pasted into the statement as SQL, so they start with a comma and must pair
  // up, as in ", is_locked" with ", TRUE". The account is created with a verified address, so
  // logins are not held up by verification.
  int64_t add_user(const std::string& name, const std::string& extra_columns = "",
                   const std::string& extra_values = "") {
    // The hash is static and computed once for all added users, at cost 4, the lowest bcrypt
    // accepts, to keep the tests quick.
    static const std::string hash = bcrypt_hash(kGood, 4);
    db_->sql("INSERT INTO users (username, email, password, email_verified" + extra_columns +
                 ") VALUES (%s, %s, %s, TRUE" + extra_values + ")",
             {name, name + "@example.test", hash});
    return db::row_int(db_->rows("SELECT id FROM users WHERE username = %s", {name})[0], "id");
  }
  Json user(const std::string& name) { return db_->rows("SELECT * FROM users WHERE username = %s", {name})[0]; }
  // Returns a null value when the address has no row; user() instead expects its row to exist.
  Json ip_row(const std::string& ip) {
    Json r = db_->rows("SELECT * FROM auth_ip_lockouts WHERE ip_address = %s", {ip});
    return r.empty() ? Json() : r[0];
  }
  // The refusal of a call (code, status, retry_after), or "ok".
  template <class F>
  static std::string outcome(F&& f) {
    // Only PublicAuthError becomes a text. Another exception passes through and fails the test, or
    // ends the process when it escapes from one of the std::thread bodies below.
    try {
      f();
      return "ok";
    } catch (const PublicAuthError& e) {
      // A locked account with 10790 s left reads "account_locked 423 retry 10790". The retry part
      // is left out when the error has none, so the comparisons below also check its absence.
      return std::string(to_text(e.code())) + " " + std::to_string(e.status_code()) +
             (e.retry_after() ? " retry " + std::to_string(*e.retry_after()) : "");
    }
  }
  std::string login(PublicAuthService& s, const std::string& name, const std::string& password,
                    const std::string& ip, std::optional<std::string> code = std::nullopt) {
    return outcome([&] { s.login(LoginRequest{name, password, std::move(code)}, ip, "test-agent"); });
  }
  static RegisterRequest registration(const std::string& name, const std::string& email) {
    return RegisterRequest{name, email, kGood, true, std::nullopt};
  }

  // Declared first, the log capture is built before the database and destroyed after it.
  test::LogCapture logs_;
  std::unique_ptr<identitytest::IdentityDb> db_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<identitytest::FakeLetters> letters_ = std::make_shared<identitytest::FakeLetters>();
};

TEST_F(PublicAuthServiceTest, SettingsResolveConfigurationTableThenDefaults) {
  AuthSettingsRepository plain(std::nullopt, db_->engine(), clock_);
  // The repository gets no configuration here, so the values come from the table or the defaults.
  // Several later tests rely on these numbers: 3 attempts, a 300 s window and a 10800 s lock.
  EXPECT_EQ(plain.get_all_public_settings(),
            Json::parse(R"({"public": {"require_email_verification": true, "allow_public_registration": true,
              "default_role_id": null, "confirmation_base_url": ""},
              "lockout": {"max_attempts": 3, "window_seconds": 300, "duration_seconds": 10800}})"));

  db_->sql("UPDATE auth_settings SET value_json = '10' WHERE `key` = 'lockout.max_attempts'");
  // A stored null for a flag reads as false and does not fall back to the default of true; a
  // stored 0 is accepted as false as well.
  db_->sql("UPDATE auth_settings SET value_json = 'null' WHERE `key` = 'public.require_email_verification'");
  db_->sql("UPDATE auth_settings SET value_json = '0' WHERE `key` = 'public.allow_public_registration'");
  db_->sql("UPDATE auth_settings SET value_json = '7' WHERE `key` = 'public.default_role_id'");
  EXPECT_EQ(plain.get_lockout_config().max_attempts, 10);
  EXPECT_FALSE(plain.get_public_config().require_email_verification);
  EXPECT_FALSE(plain.get_public_config().allow_public_registration);

  // Configuration is applied key by key. Both keys set here also have a table value, 10 and 7, so
  // the checks show which source wins.
  AuthSettingsRepository configured(
      Json{{"auth", {{"lockout", {{"max_attempts", 5}}}, {"public", {{"default_role_id", nullptr}}}}}}, db_->engine(),
      clock_);
  EXPECT_EQ(configured.get_lockout_config().max_attempts, 5);
  EXPECT_TRUE(configured.get_public_config().default_role_id.is_null()) << "a configured null overrides";
  // The update is written to the table, but the returned settings are the effective ones. The
  // configured 5 still hides the stored 8, and the next check confirms that 8 was saved.
  EXPECT_EQ(configured.update_lockout_settings(Json{{"max_attempts", 8}}).max_attempts, 5);
  EXPECT_EQ(db_->rows("SELECT value_json FROM auth_settings WHERE `key` = 'lockout.max_attempts'")[0]["value_json"],
            "8");
  EXPECT_EQ(configured.get_value("other.key", "fallback"), "fallback");

  // An unreadable stored lockout value reads as its default, with a warning.
  db_->sql("UPDATE auth_settings SET value_json = '\"ten\"' WHERE `key` = 'lockout.window_seconds'");
  // The two damaged values differ: "ten" is valid JSON of the wrong type, while this one does not
  // parse at all. Both must end in the default, because a failing read here would break login.
  db_->sql("UPDATE auth_settings SET value_json = '{broken' WHERE `key` = 'lockout.duration_seconds'");
  auto lockout = plain.get_lockout_config();
  EXPECT_EQ(lockout.window_seconds, 300);
  EXPECT_EQ(lockout.duration_seconds, 10800);
  EXPECT_TRUE(logs_.contains("lockout.window_seconds"));
}

TEST_F(PublicAuthServiceTest, SettingsUpdatesRefuseBadValuesNamingTheField) {
  AuthSettingsRepository repo(std::nullopt, db_->engine(), clock_);
  struct Case {
    Json updates;
    bool lockout;
    const char* field;
  };
  // Updates are stricter than reads: a flag must be a real boolean although a stored 0 reads as
  // false, numbers in strings are not converted, and a role id must belong to an existing role.
  const Case cases[] = {
      {Json{{"max_attempts", 0}}, true, "max_attempts"},
      {Json{{"max_attempts", 2.5}}, true, "max_attempts"},
      {Json{{"window_seconds", -1}}, true, "window_seconds"},
      {Json{{"duration_seconds", "60"}}, true, "duration_seconds"},
      {Json{{"require_email_verification", 1}}, false, "require_email_verification"},
      {Json{{"default_role_id", "1"}}, false, "default_role_id"},
      {Json{{"default_role_id", 999999}}, false, "default_role_id"},
      {Json{{"confirmation_base_url", 5}}, false, "confirmation_base_url"},
  };
  for (const auto& c : cases) {
    try {
      if (c.lockout) repo.update_lockout_settings(c.updates);
      else repo.update_public_settings(c.updates);
      // ADD_FAILURE records the failure and carries on, so one wrongly accepted value does not
      // hide the remaining cases.
      ADD_FAILURE() << "accepted " << c.updates.dump();
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 is a starts-with test: the message must begin with the name of the
      // refused field.
      EXPECT_EQ(std::string(e.what()).rfind(c.field, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(repo.get_lockout_config().max_attempts, 3) << "nothing stored";
  const int64_t role = db_->role_id("admin");
  // An unknown key is ignored instead of failing the update, and a null base URL is read back as
  // empty text.
  auto p = repo.update_public_settings(Json{{"default_role_id", role}, {"unknown", 1}, {"confirmation_base_url", nullptr}});
  EXPECT_EQ(p.default_role_id, role);
  EXPECT_EQ(p.confirmation_base_url, "");
  // Zero is a legal window, unlike max_attempts, where the smallest accepted value is above 0.
  EXPECT_EQ(repo.update_lockout_settings(Json{{"window_seconds", 0}}).window_seconds, 0);
}

TEST_F(PublicAuthServiceTest, LockoutByAccountAndByAddress) {
  auto s = service();
  add_user("carol");
  // Three addresses: the account locks; a fourth address with the right password gets 423.
  EXPECT_EQ(login(*s, "carol", "wrong", "127.0.0.2"), "invalid_credentials 401");
  EXPECT_EQ(login(*s, "carol", "wrong", "127.0.0.3"), "invalid_credentials 401");
  EXPECT_EQ(login(*s, "carol", "wrong", "127.0.0.4"), "invalid_credentials 401");
  clock_->advance(seconds(10));
  // The lock lasts 10800 s and 10 s have passed, which leaves 10790. Even the correct password is
  // refused while it holds.
  EXPECT_EQ(login(*s, "carol", kGood, "127.0.0.5"), "account_locked 423 retry 10790");
  // This lands exactly on the end of the lock, which already counts as expired. The successful
  // login then clears the failure counter.
  clock_->advance(seconds(10790));
  EXPECT_EQ(login(*s, "carol", kGood, "127.0.0.5"), "ok") << "an expired lock ends";
  EXPECT_EQ(user("carol")["failed_login_attempts"], 0);

  // One address: the address check comes first.
  add_user("dave");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(*s, "dave", "wrong", "10.1.1.1"), "invalid_credentials 401");
  // Three failures from one address lock both dave's account and the address. The answer names the
  // address, which shows the order of the checks, and the full 10800 s remain because the clock
  // has not moved.
  EXPECT_EQ(login(*s, "dave", kGood, "10.1.1.1"), "ip_temporarily_blocked 429 retry 10800");
  // Unknown names count for the address too.
  for (const char* name : {"nobody1", "nobody2", "nobody3"})
    EXPECT_EQ(login(*s, name, "x", "10.2.2.2"), "invalid_credentials 401");
  // Carol's own account is open at this point; the refusal comes purely from the failures other
  // names left on this address.
  EXPECT_EQ(login(*s, "carol", kGood, "10.2.2.2"), "ip_temporarily_blocked 429 retry 10800");
}

// An unknown name spends a password check too, so its answer does not come measurably sooner
// than a wrong password's. Measured in this thread's CPU time, which other load does not stretch.
TEST_F(PublicAuthServiceTest, UnknownNameCostsAPasswordCheck) {
  auto s = service();
  add_user("kate");
  // The thread clock counts the work of the calling thread, so the measurement holds as long as
  // login checks the password in that thread.
  auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  // Every call uses a fresh address, which keeps the address lockout from cutting a login short
  // before its password check.
  auto cost = [&](const std::string& name, const std::string& ip) {
    const double t0 = cpu_seconds();
    EXPECT_EQ(login(*s, name, "wrong", ip), "invalid_credentials 401") << name;
    return cpu_seconds() - t0;
  };
  cost("nobody-first", "10.9.9.1");  // the check's own hash is made once, at the first unknown name
  const double known = cost("kate", "10.9.9.2");
  const double unknown = cost("nobody", "10.9.9.3");
  // Half the known cost leaves room for noise while still catching an answer that skips the hash.
  // There is no upper bound: an unknown name may cost more.
  EXPECT_GT(unknown, known / 2) << "unknown " << unknown << " s, known " << known << " s";
}

TEST_F(PublicAuthServiceTest, AccountWindowSlidesAddressWindowIsFixed) {
  auto s = service();
  add_user("erin");
  // Failures fall at 0, 200 and 400 s with a 300 s window. The account's window runs from the
  // latest failure, so gaps of 200 s keep the count going to 3 and lock it. The address window
  // runs from its first failure, has ended by 400 s, and starts again at 1.
  EXPECT_EQ(login(*s, "erin", "wrong", "10.3.3.3"), "invalid_credentials 401");
  clock_->advance(seconds(200));
  EXPECT_EQ(login(*s, "erin", "wrong", "10.3.3.3"), "invalid_credentials 401");
  clock_->advance(seconds(200));
  EXPECT_EQ(login(*s, "erin", "wrong", "10.3.3.3"), "invalid_credentials 401");
  EXPECT_TRUE(db::row_bool(user("erin"), "is_locked"));
  EXPECT_EQ(db::row_int(ip_row("10.3.3.3"), "failed_attempts"), 1) << "the address window restarted at 400 s";
  EXPECT_TRUE(ip_row("10.3.3.3")["locked_until"].is_null());

  // An administrator's lock has no end: 423 without retry_after whatever the password.
  add_user("frank", ", is_locked", ", TRUE");
  EXPECT_EQ(login(*s, "frank", kGood, "10.4.4.4"), "account_locked 423");
  add_user("gina", ", public_api_blocked", ", TRUE");
  // The block is answered before the password counts: a wrong one gives 403 and leaves the failure
  // counter at 0.
  EXPECT_EQ(login(*s, "gina", "wrong", "10.4.4.4"), "public_api_blocked 403");
  EXPECT_EQ(user("gina")["failed_login_attempts"], 0);

  // A correct login leaves the address counter: two failures, a success, one more failure lock it.
  add_user("hank");
  EXPECT_EQ(login(*s, "hank", "wrong", "10.5.5.5"), "invalid_credentials 401");
  EXPECT_EQ(login(*s, "hank", "wrong", "10.5.5.5"), "invalid_credentials 401");
  // Success resets the account's counter but not the address's. The next failure is the account's
  // first and the address's third, so the refusal after it is the address lock.
  EXPECT_EQ(login(*s, "hank", kGood, "10.5.5.5"), "ok");
  EXPECT_EQ(login(*s, "hank", "wrong", "10.5.5.5"), "invalid_credentials 401");
  EXPECT_EQ(login(*s, "hank", kGood, "10.5.5.5"), "ip_temporarily_blocked 429 retry 10800");

  // Attempts become login_history rows of source "public"; unknown names have no row.
  Json rows = db_->rows("SELECT success, failure_reason, source FROM login_history WHERE username = 'hank' ORDER BY id");
  // Five logins were tried but four rows exist: two failures, the success and one more failure.
  // The attempt refused by the address lock leaves no row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2]["success"], 1);
  EXPECT_EQ(rows[0]["failure_reason"], "invalid_credentials");
  EXPECT_EQ(rows[0]["source"], "public");
}

TEST_F(PublicAuthServiceTest, ParallelFailuresEachCountAndOneAddressRegistersOnce) {
  // A limit of 100 keeps the 20 failures below any lock. With the default of 3, later attempts
  // would be refused without being counted and the totals would say nothing about lost updates.
  Json config{{"auth",
               {{"lockout", {{"max_attempts", 100}}}, {"public", {{"require_email_verification", false}}}}}};
  auto s = service(config);
  add_user("ivan");
  std::vector<std::thread> threads;
  // Counting by reading the number and writing it back would lose updates when two threads read
  // the same value, and the totals below would fall short of 20.
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { login(*s, "ivan", "wrong", "10.6.6.6"); });
  for (auto& t : threads) t.join();
  // The joined threads have to be removed before the vector is reused, since joining the same
  // std::thread twice throws.
  threads.clear();
  EXPECT_EQ(user("ivan")["failed_login_attempts"], 20);
  EXPECT_EQ(ip_row("10.6.6.6")["failed_attempts"], 20);

  // The first round registers eight names with one address, the second one name with eight
  // addresses. Both must end with a single account.
  for (const bool same_name : {false, true}) {
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::string> outcomes(8);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        const std::string suffix = std::to_string(same_name) + std::to_string(i);
        outcomes[i] = outcome([&] {
          s->register_user(same_name ? registration("samename", "addr" + suffix + "@x.io")
                                     : registration("user" + suffix, "Same@Example.io"));
        });
      });
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
    // The losers get the same code in both rounds, so the answer does not tell whether the name or
    // the address was taken.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "registration_rejected 409"), 7);
  }
  EXPECT_EQ(db_->rows("SELECT id FROM users WHERE email = 'same@example.io'").size(), 1u);
}

TEST_F(PublicAuthServiceTest, RegistrationRefusalsAndRollBack) {
  auto s = service();
  EXPECT_EQ(outcome([&] { s->register_user(RegisterRequest{"jill", "j@x.io", kGood, false, std::nullopt}); }),
            "consent_required 422");
  // "alllower1" is long enough and has a digit; the missing uppercase letter is what refuses it.
  EXPECT_EQ(outcome([&] { s->register_user(RegisterRequest{"jill", "j@x.io", "alllower1", true, std::nullopt}); }),
            "password_policy_violation 422");
  // A role policy applies; a deleted default role gives the default policy and no role.
  db_->sql("INSERT INTO roles (name, role_type, password_policy) VALUES ('strict', 'custom', '{\"min_length\": 12}')");
  const int64_t strict = db_->role_id("strict");
  auto with_role = service(Json{{"auth", {{"public", {{"default_role_id", strict}}}}}});
  // The shared password has 10 characters. That passes the default minimum of 8 but not this
  // role's 12.
  EXPECT_EQ(outcome([&] { with_role->register_user(registration("jill", "j@x.io")); }), "password_policy_violation 422");
  auto gone = service(Json{{"auth", {{"public", {{"default_role_id", 424242}}}}}});
  EXPECT_EQ(outcome([&] { gone->register_user(registration("jill", "j@x.io")); }), "ok");
  EXPECT_TRUE(user("jill")["role_id"].is_null());
  // The address is trimmed and its case ignored before the comparison, so this is jill's address
  // again under another name.
  EXPECT_EQ(outcome([&] { s->register_user(registration("other", " J@X.io ")); }), "registration_rejected 409");

  // A letter that cannot be handed over leaves no account and no token.
  letters_->failing = true;
  // The name and address are free and the password is fine, so the letter is the only thing that
  // fails. Account and token must then be undone together, or kim could not register again.
  EXPECT_EQ(outcome([&] { s->register_user(registration("kim", "k@x.io")); }), "mail_unavailable 503");
  auto unwired = service(Json::object(), /*with_letters=*/false);
  EXPECT_EQ(outcome([&] { unwired->register_user(registration("kim", "k@x.io")); }), "mail_unavailable 503");
  EXPECT_TRUE(db_->rows("SELECT id FROM users WHERE username = 'kim'").empty());
  EXPECT_TRUE(db_->rows("SELECT id FROM auth_email_tokens").size() == 1u) << "only jill's token";
  auto disabled = service(Json{{"auth", {{"public", {{"allow_public_registration", false}}}}}});
  EXPECT_EQ(outcome([&] { disabled->register_user(registration("kim", "k@x.io")); }), "registration_disabled 403");
}

TEST_F(PublicAuthServiceTest, TokensAreStoredAsDigestsAndRedeemOnce) {
  auto s = service();
  s->register_user(registration("lena", "lena@x.io"));
  ASSERT_EQ(letters_->sent().size(), 1u);
  // The raw token is taken from the letter because the table holds just its digest; hash_token
  // computes the same digest from the raw value.
  const std::string raw = letters_->sent()[0].raw_token;
  EXPECT_EQ(raw.size(), 43u);
  Json row = db_->rows("SELECT * FROM auth_email_tokens")[0];
  EXPECT_EQ(row["token_hash"], hash_token(raw));
  EXPECT_EQ(row["token_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(letters_->sent()[0].token_id, db::row_int(row, "id"));

  // Spaces around a pasted token are ignored.
  EXPECT_EQ(outcome([&] { s->verify_email("  " + raw + "  "); }), "ok");
  EXPECT_TRUE(db::row_bool(user("lena"), "email_verified"));
  // A spent token gets the same answer as one that never existed, while an expired one is told
  // apart below by its own code and 410.
  EXPECT_EQ(outcome([&] { s->verify_email(raw); }), "token_invalid 400");
  EXPECT_EQ(outcome([&] { s->verify_email("unknown-token-value"); }), "token_invalid 400");

  // Parallel redemptions of one token: one passes.
  s->register_user(registration("mona", "mona@x.io"));
  const std::string second = letters_->sent().back().raw_token;
  std::vector<std::string> outcomes(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { outcomes[i] = outcome([&] { s->verify_email(second); }); });
  for (auto& t : threads) t.join();
  // Checking the token and marking it used must be one atomic step. If they were separate, several
  // threads could pass the check before the first one marked it.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);

  // Expired: 24 h and 1 s after creation.
  s->register_user(registration("nina", "nina@x.io"));
  const std::string third = letters_->sent().back().raw_token;
  clock_->advance(seconds(24 * 3600 + 1));
  EXPECT_EQ(outcome([&] { s->verify_email(third); }), "token_expired 410");
}

// A new verification letter voids the earlier one only once it has gone out.
TEST_F(PublicAuthServiceTest, ResendVoidsTheEarlierLetterOnlyOnceSent) {
  auto s = service();
  auto unwired = service(Json::object(), /*with_letters=*/false);
  s->register_user(registration("sara", "sara@x.io"));
  const std::string first = letters_->sent().back().raw_token;
  const int64_t sara = db::row_int(user("sara"), "id");
  letters_->failing = true;
  // Both ways of failing are tried, a sender that refuses and no sender at all. Voiding the
  // earlier token before the handover succeeded would leave sara with no working link.
  EXPECT_EQ(outcome([&] { s->resend_verification(sara); }), "mail_unavailable 503");
  EXPECT_EQ(outcome([&] { unwired->resend_verification(sara); }), "mail_unavailable 503");
  letters_->failing = false;
  EXPECT_EQ(outcome([&] { s->verify_email(first); }), "ok");

  s->register_user(registration("tom", "tom@x.io"));
  const std::string old = letters_->sent().back().raw_token;
  // This time the letter goes out, so the earlier token stops working although it was neither used
  // nor expired.
  s->resend_verification(db::row_int(user("tom"), "id"));
  const std::string fresh = letters_->sent().back().raw_token;
  EXPECT_EQ(outcome([&] { s->verify_email(old); }), "token_invalid 400");
  EXPECT_EQ(outcome([&] { s->verify_email(fresh); }), "ok");
}

TEST_F(PublicAuthServiceTest, AddressChangeTakenMeanwhileChangesNothing) {
  auto s = service();
  const int64_t olga = add_user("olga");
  // A blank address is refused by the service itself, with the same code that registration uses
  // for a weak password.
  EXPECT_EQ(outcome([&] { s->request_email_change(olga, ChangeEmailRequest{"  "}); }),
            "password_policy_violation 422");
  EXPECT_EQ(outcome([&] { s->request_email_change(olga, ChangeEmailRequest{"olga@example.test"}); }), "ok")
      << "the own current address counts as free";
  s->request_email_change(olga, ChangeEmailRequest{"New@X.io"});
  // A copy, so it still holds olga's letter after more have been sent; its token is redeemed
  // further down.
  const auto letter = letters_->sent().back();
  EXPECT_EQ(letter.to, "new@x.io");
  // The new address waits in pending_email, and email itself changes when the token is redeemed.
  EXPECT_EQ(user("olga")["pending_email"], "new@x.io");
  const int64_t pete = add_user("pete");
  EXPECT_EQ(outcome([&] { s->request_email_change(pete, ChangeEmailRequest{"new@x.io"}); }),
            "email_already_exists 409") << "pending elsewhere";
  // Written directly to the table, because the service would refuse it while olga's request is
  // pending. It stands for the address being taken between request and redemption, so redemption
  // has to check again.
  db_->sql("UPDATE users SET email = 'new@x.io' WHERE id = %s", {pete});
  EXPECT_EQ(outcome([&] { s->verify_email(letter.raw_token); }), "email_already_exists 409");
  EXPECT_EQ(user("olga")["email"], "olga@example.test");
  // The refused redemption is rolled back as a whole: the address stays as it was and the token is
  // not marked used.
  EXPECT_TRUE(db_->rows("SELECT used_at FROM auth_email_tokens WHERE id = %s", {letter.token_id})[0]["used_at"].is_null());

  // A letter that cannot be handed over changes nothing: the new address is neither shown nor
  // held, and the change asked for before still stands.
  const int64_t rita = add_user("rita");
  auto unwired = service(Json::object(), /*with_letters=*/false);
  EXPECT_EQ(outcome([&] { unwired->request_email_change(rita, ChangeEmailRequest{"rita.new@x.io"}); }),
            "mail_unavailable 503");
  EXPECT_TRUE(user("rita")["pending_email"].is_null());
  s->request_email_change(rita, ChangeEmailRequest{"rita.one@x.io"});
  const auto earlier = letters_->sent().back();
  letters_->failing = true;
  EXPECT_EQ(outcome([&] { s->request_email_change(rita, ChangeEmailRequest{"rita.new@x.io"}); }),
            "mail_unavailable 503");
  // The failed request must restore or leave alone the earlier pending address, not clear it,
  // since the token already sent for it is redeemed below.
  EXPECT_EQ(user("rita")["pending_email"], "rita.one@x.io");
  letters_->failing = false;
  // Pete can ask for the address because rita's failed request did not reserve it.
  EXPECT_EQ(outcome([&] { s->request_email_change(pete, ChangeEmailRequest{"rita.new@x.io"}); }), "ok");
  EXPECT_EQ(outcome([&] { s->verify_email(earlier.raw_token); }), "ok");
  EXPECT_EQ(user("rita")["email"], "rita.one@x.io");
}

}  // namespace
}  // namespace qv::identity
