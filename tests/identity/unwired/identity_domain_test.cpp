// The layered identity design over the in-memory stores and a manual clock: lockout counting,
// MFA at login, sessions, permissions, the use cases' refusals and the entity invariants.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "identity/unwired/in_memory_identity_repositories.hpp"
#include "db/permission_type.hpp"
#include "identity/unwired/identity_domain_services.hpp"
#include "identity/unwired/identity_use_cases.hpp"
#include "identity/mfa_manager.hpp"
#include "kernel/clock.hpp"
#include "kernel/domain_exception.hpp"
#include "kernel/timestamp.hpp"

namespace qv::identity::domain {
namespace {

using std::chrono::seconds;

// World::add() gives this password to each user it creates, so a login sent with it can only be
// refused for some other reason, such as a lock or a missing code.
const std::string kPassword = "right-pass";
const std::string kTotpSecret = "JBFHX9CSUMMI2IFV";

// Everything wired the way a caller of the design would, hashing at bcrypt's lowest cost.
struct World {
  // Declared first because members are initialised in declaration order and the stores, services
  // and use cases below take this pointer. Moved further down, it would be read before it is
  // constructed.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<InMemoryUserRepository> users = std::make_shared<InMemoryUserRepository>(clock);
  std::shared_ptr<InMemoryRoleRepository> roles = std::make_shared<InMemoryRoleRepository>();
  std::shared_ptr<InMemorySessionRepository> sessions = std::make_shared<InMemorySessionRepository>(clock);
  // Shares the world's clock, so the codes it generates and checks depend on advance() and not on
  // the time at which the test runs.
  std::shared_ptr<MFAManager> mfa = std::make_shared<MFAManager>("Quillvane", clock);
  std::shared_ptr<AuthService> auth = std::make_shared<AuthService>(users, sessions, clock, nullptr, mfa);
  std::shared_ptr<RBACService> rbac = std::make_shared<RBACService>(roles);
  // The last argument is the bcrypt cost. It can be read back in the stored hash, whose prefix
  // becomes $2b$04$.
  CreateUserUseCase create{users, roles, rbac, clock, 4};
  UpdateUserUseCase update{users, roles, 4};
  LoginUseCase login{auth, "127.0.0.1", "agent/1"};

  // The clock stands still between advance() calls, so tests can compare timestamps for exact
  // equality.
  UtcTime now() const { return utc_now(*clock); }
  void advance(int64_t s) { clock->advance(seconds(s)); }
  // The name and password are written after the caller's fields, so a username or password passed
  // in extra is overwritten.
  User add(const std::string& name, Json extra = Json::object()) {
    extra["username"] = name;
    extra["password"] = kPassword;
    return create.execute(extra);
  }
  // Dereferences the lookup without a check, so the name must exist. The result is a snapshot,
  // which has to be fetched again after another login attempt.
  User stored(const std::string& name) { return *users->get_by_username(name); }
  Role add_role(const std::string& name, std::vector<std::string> permissions) {
    return roles->save(Role(EntityId::generate(), name, "custom", "", permissions, now()));
  }
  // This is a real login attempt and can raise the failure count. It also reports only that no
  // user came back, not why, so tests check the stored user for the cause.
  bool fails(const std::string& name, const std::string& password) {
    return !auth->authenticate(name, password).has_value();
  }
};

// The error F raises as E; a test failure when it raises nothing.
template <class E, class F>
E raised(F&& f) {
  // An exception that is not an E passes through and fails the test with its own message.
  try {
    f();
  } catch (const E& e) {
    // Returns a copy, so callers can inspect the fields after the handler has ended.
    return e;
  }
  // Thrown outside the try block, so the handler above cannot mistake it for the expected error
  // even when E is a base class of logic_error.
  throw std::logic_error("expected error not raised");
}

// One row of the test table. The function receives its world by reference, so it can move the
// clock and fill the stores as it goes.
struct Case {
  const char* name;
  std::function<void(World&)> run;
};

// Each name becomes part of a test name, so it must be unique and made of characters googletest
// accepts there, which rules out spaces.
const Case kCases[] = {
    {"FailureCountRestartsAfter900SecondsAndTheFifthInTheWindowLocks",
     [](World& w) {
       w.add("alice");
       EXPECT_TRUE(w.fails("alice", "wrong"));
       EXPECT_TRUE(w.fails("alice", "wrong"));
       EXPECT_EQ(w.stored("alice").failed_login_attempts, 2);
       w.advance(900);  // exactly 900 s back still counts on
       EXPECT_TRUE(w.fails("alice", "wrong"));
       EXPECT_EQ(w.stored("alice").failed_login_attempts, 3);
       // The gap is measured from the latest failure. At 901 s the old three are dropped and the
       // new failure is counted, so the result is 1 and not 0.
       w.advance(901);
       EXPECT_TRUE(w.fails("alice", "wrong"));
       EXPECT_EQ(w.stored("alice").failed_login_attempts, 1);
       // Three more failures bring the count from 1 to 4, the highest value that leaves the
       // account open.
       for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.fails("alice", "wrong"));
       User u = w.stored("alice");
       EXPECT_EQ(u.failed_login_attempts, 4);
       EXPECT_FALSE(u.is_account_locked(w.now()));
       EXPECT_TRUE(w.fails("alice", "wrong"));
       // Read again because the earlier copy still holds the count of 4.
       u = w.stored("alice");
       EXPECT_EQ(u.failed_login_attempts, 5);
       EXPECT_TRUE(u.is_locked);
       // The clock has not moved since the fifth failure, so the lock must end exactly 1800 s from
       // now.
       EXPECT_EQ(u.locked_until, w.now() + seconds(1800));
       EXPECT_EQ(u.last_failed_login, w.now());
     }},
    {"LockedAccountRefusesTheRightPasswordUncountedUntilTheLockEnds",
     [](World& w) {
       w.add("bob");
       // The results are ignored here. Five failures at one instant are just what it takes to lock
       // the account.
       for (int i = 0; i < 5; ++i) w.fails("bob", "wrong");
       // One second before the lock ends, so even the right password must still be refused.
       w.advance(1799);
       EXPECT_TRUE(w.fails("bob", kPassword));
       EXPECT_TRUE(w.fails("bob", "wrong"));
       // Neither of the two attempts made during the lock was added to the five that caused it.
       EXPECT_EQ(w.stored("bob").failed_login_attempts, 5);
       // Brings the total to 1800 s, equal to locked_until. The lock is already over at that
       // instant, not one second later.
       w.advance(1);
       auto u = w.auth->authenticate("bob", kPassword);
       ASSERT_TRUE(u);
       // Checks the returned user and the stored one alike, because a reset made only on the
       // returned object would leave the account marked as locked in the repository.
       for (const User& v : {*u, w.stored("bob")}) {
         EXPECT_FALSE(v.is_locked);
         EXPECT_FALSE(v.locked_until);
         EXPECT_EQ(v.failed_login_attempts, 0);
         EXPECT_FALSE(v.last_failed_login);
       }
       // An unknown name gives the same empty result as a wrong password, not an exception.
       EXPECT_TRUE(w.fails("nobody", kPassword));
     }},
    {"MfaUserWithEmptyOrWrongCodeGetsTheLoginFailure",
     [](World& w) {
       User u = w.add("carol");
       w.update.execute(u.id, Json{{"mfa_enabled", true}, {"mfa_secret", kTotpSecret}});
       // Compared as a whole object, so an omitted, an empty and a stale code must all give the
       // same answer, and mfa_required stays false in each.
       const Json failure{{"success", false}, {"error", "Invalid username or password"}, {"mfa_required", false}};
       const std::string stale = w.mfa->generate_totp(kTotpSecret, -60);
       // Proves first that the code is refused on its own. If it still fell inside the accepted
       // window, the refused login below would test nothing, hence ASSERT.
       ASSERT_FALSE(w.mfa->verify_totp(kTotpSecret, stale));
       EXPECT_EQ(w.login.execute("carol", kPassword), failure);
       EXPECT_EQ(w.login.execute("carol", kPassword, ""), failure);
       EXPECT_EQ(w.login.execute("carol", kPassword, stale), failure);
       EXPECT_EQ(w.stored("carol").failed_login_attempts, 0);  // codes are not counted
       // The clock has not moved, so a code generated without an offset is current. The earlier
       // refusals have not blocked the account.
       EXPECT_EQ(w.login.execute("carol", kPassword, w.mfa->generate_totp(kTotpSecret))["success"], true);
     }},
    {"LoginAnswersTheUserSessionAndPermissionsWithoutSecrets",
     [](World& w) {
       Role ops = w.add_role("ops", {"db_view", "logs_view"});
       w.add("dave", Json{{"email", "d@example.test"}, {"role_id", ops.id.value()}});
       // Leaves one failure on the account, so the zero in the login answer below shows that a
       // successful login resets the count before the user is written out.
       w.fails("dave", "wrong");
       const Json r = w.login.execute("dave", kPassword);
       EXPECT_EQ(r["success"], true);
       EXPECT_EQ(r["permissions"], (Json{"db_view", "logs_view"}));
       const Json& user = r["user"];
       std::vector<std::string> keys;
       for (const auto& [k, v] : user.items()) keys.push_back(k);
       // Compares the complete key list in order, so a new field fails here until it is added on
       // purpose. This is what keeps the password hash and the MFA secret out of the answer.
       EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "email", "is_admin", "role", "mfa_enabled",
                                                 "is_locked", "failed_login_attempts", "permissions", "created_at"}));
       EXPECT_EQ(user["role"]["name"], "ops");
       EXPECT_EQ(user["failed_login_attempts"], 0);
       const Json& s = r["session"];
       EXPECT_EQ(s["user_id"], user["id"]);
       EXPECT_EQ(s["ip_address"], "127.0.0.1");
       EXPECT_EQ(s["user_agent"], "agent/1");
       EXPECT_EQ(s["is_valid"], true);
       // Base64 carries 6 bits per character, so 256 bits need 42.67 characters, rounded up to 43
       // with no padding.
       EXPECT_EQ(s["session_id"].get<std::string>().size(), 43u);  // 32 bytes, URL-safe
       // The user was created without a session_timeout, so this is the default lifetime of 3600
       // s.
       EXPECT_EQ(s["expires_at"], isoformat(w.now() + seconds(3600)));
       // The token handed to the client must lead back to the same user through the session store.
       EXPECT_EQ(w.auth->validate_session(s["session_id"].get<std::string>())->user_id.value(), user["id"]);
       // Empty credentials raise an error that names the field; they do not produce an answer with
       // success set to false.
       EXPECT_THROW(w.login.execute("", kPassword), ValidationError);
       EXPECT_EQ(raised<ValidationError>([&] { w.login.execute("dave", ""); }).field(), "password");
     }},
    {"SessionsLiveTheirTimeoutTrackActivityAndEndOnLogout",
     [](World& w) {
       // Continues with the user returned by update, since that one carries the timeout of 60 s.
       User u = w.update.execute(w.add("erin").id, Json{{"session_timeout", 60}});
       Session own = w.auth->create_session(u);
       EXPECT_EQ(own.expires_at, w.now() + seconds(60));
       // An explicit lifetime of 10 s takes precedence over the user's own 60 s.
       Session given = w.auth->create_session(u, std::nullopt, std::nullopt, 10);
       EXPECT_EQ(given.expires_at, w.now() + seconds(10));
       EXPECT_NE(own.session_id, given.session_id);
       w.advance(5);
       // Validating a session also records the activity. The next line checks that the new time
       // reached the store and not only the returned copy.
       EXPECT_EQ(w.auth->validate_session(given.session_id)->last_activity, w.now());
       EXPECT_EQ(w.sessions->get_by_token(given.session_id)->last_activity, w.now());
       // Ten seconds have now passed, which is exactly expires_at, so the session is over. The
       // validation at 5 s updated last_activity but did not extend the lifetime.
       w.advance(5);
       EXPECT_FALSE(w.auth->validate_session(given.session_id));
       LogoutUseCase logout(w.auth);
       // This session has used 10 of its 60 s, so it is the logout that ends it and not its
       // timeout.
       EXPECT_TRUE(logout.execute(own.session_id));
       // Logout keeps the session in the store and only marks it inactive, so it can still be
       // found by token.
       EXPECT_FALSE(w.sessions->get_by_token(own.session_id)->is_active);
       EXPECT_FALSE(w.auth->validate_session(own.session_id));
       // An unknown token is answered with false, not with an exception.
       EXPECT_FALSE(logout.execute("unknown"));
     }},
    {"AdministratorHoldsAllFiftyAndRoleGrantsAreExactNames",
     [](World& w) {
       User admin = w.add("root", Json{{"is_admin", true}});
       const auto all = db::PermissionType::all();
       // The order must match as well as the names, because two vectors are compared.
       EXPECT_EQ(admin.get_permissions(), std::vector<std::string>(all.begin(), all.end()));
       EXPECT_EQ(admin.get_permissions().size(), 50u);
       // The second name looks like a pattern but is held as plain text. The checks below show
       // that it does not grant content.view.
       Role r = w.add_role("viewer", {"db_view", "content.*"});
       User v = w.add("viewer", Json{{"role_id", r.id.value()}});
       CheckPermissionUseCase check(w.rbac, w.users);
       // No role in this world grants this name; the administrator flag alone is enough for a yes.
       EXPECT_TRUE(check.execute(admin.id, "anything"));
       EXPECT_TRUE(check.execute(v.id, "db_view"));
       EXPECT_FALSE(check.execute(v.id, "db_edit"));
       EXPECT_FALSE(check.execute(v.id, "content.view"));
       EXPECT_EQ(check.get_user_permissions(v.id), (std::vector<std::string>{"db_view", "content.*"}));
       // A user with neither a role nor the administrator flag has an empty list.
       EXPECT_TRUE(w.add("plain").get_permissions().empty());
       EXPECT_EQ(w.roles->get_by_permission("db_view").size(), 1u);
     }},
    {"RolesChangeOnlyByCopy",
     [](World& w) {
       Role r(EntityId("r1"), "viewer", "custom", "", std::vector<std::string>{"db_view"}, w.now());
       // Permissions are the same when their names match, so this adds nothing and the original
       // role content comes back unchanged.
       Role same = r.add_permission(Permission("db_view", "another description"));
       EXPECT_EQ(same.to_dict(), r.to_dict());
       Role more = r.add_permission(Permission("logs_view"));
       EXPECT_EQ(more.permission_names(), (std::vector<std::string>{"db_view", "logs_view"}));
       // The role that add_permission was called on still has its single permission; the change is
       // only in the returned copy.
       EXPECT_EQ(r.permission_names(), (std::vector<std::string>{"db_view"}));
       EXPECT_TRUE(more.remove_permission("db_view").permission_names() == std::vector<std::string>{"logs_view"});
       EXPECT_EQ(more.permissions.size(), 2u);
       EXPECT_TRUE(Permission("a", "x") == Permission("a", "y"));
       // Objects that compare equal must hash alike, or unordered containers would keep both as
       // different entries.
       EXPECT_EQ(std::hash<Permission>{}(Permission("a", "x")), std::hash<Permission>{}(Permission("a", "y")));
       User u = w.add("frank");
       // Returns a changed user and leaves the repository alone, so a caller who wants to keep the
       // role has to save the result.
       User with = w.rbac->assign_role_to_user(u, r);
       EXPECT_EQ(with.role->name, "viewer");
       EXPECT_FALSE(w.stored("frank").role);  // not stored
       EXPECT_EQ(more.to_dict(), (Json{{"id", "r1"},
                                       {"name", "viewer"},
                                       {"role_type", "custom"},
                                       {"description", ""},
                                       {"permissions", {"db_view", "logs_view"}},
                                       {"created_at", isoformat(w.now())}}));
     }},
    {"SessionBuiltWithoutAnEndIsExpiredAtOnce",
     [](World& w) {
       Session s(EntityId("s1"), EntityId("u1"), "token", w.now());
       // With no end given, the session counts as expired at the very moment it was created, so
       // expires_at has to be set before it can be used.
       EXPECT_TRUE(s.is_expired(w.now()));
       EXPECT_FALSE(s.is_valid(w.now()));
       const Json d = s.to_dict(w.now());
       EXPECT_EQ(d["ip_address"], nullptr);
       // The active flag and the expiry are reported separately. This session is active yet not
       // valid, because validity needs both conditions.
       EXPECT_EQ(d["is_active"], true);
       EXPECT_EQ(d["is_expired"], true);
       // Hands back an inactive copy; the check after it shows that the original is still active.
       EXPECT_EQ(s.expire().is_active, false);
       EXPECT_TRUE(s.is_active);
     }},
    {"CreateRefusesDuplicatesMissingFieldsAndUnknownRoles",
     [](World& w) {
       w.add("gina");
       // A taken name breaks a business rule here, whereas missing or malformed fields in this
       // test raise a ValidationError.
       auto dup = raised<BusinessRuleViolationError>([&] { w.add("gina"); });
       EXPECT_EQ(dup.rule_name(), "user_already_exists");
       EXPECT_EQ(dup.message(), "User with username 'gina' already exists");
       EXPECT_EQ(dup.context(), (Json{{"username", "gina"}}));
       auto no_name = raised<ValidationError>([&] { w.create.execute(Json{{"password", "x"}}); });
       EXPECT_EQ(no_name.field(), "username");
       EXPECT_EQ(no_name.message(), "Username is required");
       // An empty password is treated like a missing one.
       auto no_password = raised<ValidationError>([&] { w.create.execute(Json{{"username", "h"}, {"password", ""}}); });
       EXPECT_EQ(no_password.message(), "Password is required");
       auto role = raised<ValidationError>([&] { w.add("hank", Json{{"role_id", "missing"}}); });
       EXPECT_EQ(role.field(), "role_id");
       EXPECT_EQ(role.message(), "Role with id 'missing' not found");
       // The unknown role was refused before anything was saved, so the name is still free for the
       // next attempt.
       EXPECT_FALSE(w.users->get_by_username("hank"));
       // A text is not converted to a boolean; the error names the offending field.
       EXPECT_EQ(raised<ValidationError>([&] { w.add("hank", Json{{"is_admin", "yes"}}); }).field(), "is_admin");
       User stored = w.stored("gina");
       EXPECT_TRUE(stored.password_hash.starts_with("$2b$04$"));
       EXPECT_FALSE(stored.mfa_enabled);
       // A secret that was never given is an empty optional, while a missing e-mail is stored as
       // an empty string.
       EXPECT_FALSE(stored.mfa_secret);
       EXPECT_EQ(stored.email, "");
     }},
    {"UpdateTakesGivenFieldsAndKeepsIdentity",
     [](World& w) {
       Role r = w.add_role("ops", {"db_view"});
       User ivy = w.add("ivy", Json{{"role_id", r.id.value()}});
       w.add("jack");
       // Moves the clock so that a created_at wrongly rewritten during the update would differ
       // from the original one.
       w.advance(10);
       // On update a taken name is a ValidationError, unlike the BusinessRuleViolationError that
       // create raises for the same clash.
       auto taken = raised<ValidationError>([&] { w.update.execute(ivy.id, Json{{"username", "jack"}}); });
       EXPECT_EQ(taken.message(), "Username 'jack' already exists");
       EXPECT_EQ(raised<ValidationError>([&] { w.update.execute(ivy.id, Json{{"role_id", "gone"}}); }).message(),
                 "Role with id 'gone' not found");
       // A null role_id removes the role. The id and created_at sent along are ignored without an
       // error, as the checks below confirm.
       User u = w.update.execute(ivy.id, Json{{"username", "ivy2"},
                                               {"password", "new-pass"},
                                               {"role_id", nullptr},
                                               {"is_locked", true},
                                               {"locked_until", "2030-01-01T00:00:00"},
                                               {"failed_login_attempts", 3},
                                               {"id", "other"},
                                               {"created_at", "2000-01-01T00:00:00"}});
       EXPECT_EQ(u.id, ivy.id);
       EXPECT_EQ(u.created_at, ivy.created_at);
       EXPECT_EQ(u.username, "ivy2");
       EXPECT_FALSE(u.role);
       EXPECT_EQ(u.locked_until, Timestamp::fromisoformat("2030-01-01T00:00:00").value());
       EXPECT_EQ(u.failed_login_attempts, 3);
       EXPECT_FALSE(w.users->get_by_username("ivy"));
       EXPECT_TRUE(w.fails("ivy2", "new-pass"));  // locked
       // Sends only the flag and names no new locked_until, yet this is enough for the login on
       // the next line to succeed.
       w.update.execute(ivy.id, Json{{"is_locked", false}});
       EXPECT_TRUE(w.auth->authenticate("ivy2", "new-pass"));
       EXPECT_THROW(w.update.execute(ivy.id, Json{{"locked_until", "soon"}}), ValidationError);
       // A null name raises the plain standard exception and not a ValidationError, so callers
       // that handle only the latter will miss it.
       EXPECT_THROW(w.update.execute(ivy.id, Json{{"username", nullptr}}), std::invalid_argument);
       // The two refused updates left the stored user as it was.
       EXPECT_EQ(w.stored("ivy2").username, "ivy2");
     }},
    {"ValidateRoleRefusesEmptyAndDuplicateNames",
     [](World& w) {
       Role editors = w.add_role("editors", {});
       // The role is already stored under this name. The duplicate check must not count a role as
       // a clash with itself, which is recognised by its id.
       EXPECT_NO_THROW(w.rbac->validate_role(editors));
       // Same name but a new id, so this one does count as a duplicate.
       Role other(EntityId::generate(), "editors", "custom");
       auto dup = raised<BusinessRuleViolationError>([&] { w.rbac->validate_role(other); });
       EXPECT_EQ(dup.rule_name(), "duplicate_role");
       EXPECT_EQ(dup.message(), "Role with name 'editors' already exists");
       EXPECT_EQ(dup.context(), (Json{{"role_name", "editors"}}));
       Role unnamed = editors;
       // The name is cleared on a finished role because the constructor itself refuses an empty
       // one, and validate_role would never be reached.
       unnamed.name.clear();
       auto empty = raised<BusinessRuleViolationError>([&] { w.rbac->validate_role(unnamed); });
       EXPECT_EQ(empty.rule_name(), "role_name_required");
       EXPECT_EQ(empty.message(), "Role name cannot be empty");
     }},
    {"UseCasesNameTheMissingUser",
     [](World& w) {
       const EntityId missing("missing");
       CheckPermissionUseCase check(w.rbac, w.users);
       DeleteUserUseCase del(w.users);
       // Stored as functions so that each call runs inside raised() and its exception is caught
       // there.
       const std::function<void()> calls[] = {
           [&] { check.execute(missing, "db_view"); },
           [&] { check.get_user_permissions(missing); },
           [&] { w.update.execute(missing, Json::object()); },
           [&] { del.execute(missing); },
       };
       // All four must report the same entity type and message, including the update that has no
       // fields to change.
       for (const auto& call : calls) {
         auto e = raised<EntityNotFoundError>(call);
         EXPECT_EQ(e.entity_type(), "User");
         EXPECT_EQ(e.message(), "User with id 'missing' not found");
       }
       User k = w.add("kim");
       EXPECT_TRUE(del.execute(k.id));
       EXPECT_FALSE(w.users->exists(k.id));
     }},
    {"ListingFiltersAndPages",
     [](World& w) {
       Role r = w.add_role("ops", {});
       w.add("a", Json{{"role_id", r.id.value()}});
       w.add("b", Json{{"is_admin", true}});
       w.add("c", Json{{"role_id", r.id.value()}});
       ListUsersUseCase list(w.users);
       auto names = [](const std::vector<User>& us) {
         std::vector<std::string> out;
         for (const auto& u : us) out.push_back(u.username);
         return out;
       };
       EXPECT_EQ(names(list.execute()), (std::vector<std::string>{"a", "b", "c"}));
       EXPECT_EQ(names(list.execute(Json{{"is_admin", true}})), (std::vector<std::string>{"b"}));
       // Skips one user and returns one, so a page of the a, b, c listing holds just b.
       EXPECT_EQ(names(list.execute(nullptr, 1, 1)), (std::vector<std::string>{"b"}));
       EXPECT_EQ(names(list.get_by_role("ops")), (std::vector<std::string>{"a", "c"}));
     }},
    {"EntityInvariantsRaiseValueErrors",
     [](World& w) {
       // Each function builds a temporary whose constructor must throw, so an invalid entity never
       // comes into existence.
       const std::pair<std::function<void()>, std::string> cases[] = {
           {[] { Permission(""); }, "Permission name cannot be empty"},
           {[] { Role(EntityId("r"), "", "custom"); }, "Role name cannot be empty"},
           {[] { User(EntityId("u"), "", "h"); }, "Username cannot be empty"},
           {[] { User(EntityId("u"), "n", ""); }, "Password hash cannot be empty"},
           {[] { Session(EntityId("s"), EntityId("u"), ""); }, "Session ID cannot be empty"},
       };
       for (const auto& [make, message] : cases)
         EXPECT_EQ(std::string(raised<std::invalid_argument>(make).what()), message);
       // A stored text that is no bcrypt hash matches no password.
       User odd(EntityId::generate(), "odd", "not-a-hash", w.now());
       // Saving accepts this text, because the entity only demands that the hash is not empty. The
       // mismatch shows up at login, as an ordinary refusal.
       w.users->save(odd);
       EXPECT_TRUE(w.fails("odd", "anything"));
     }},
};

class IdentityDomain : public ::testing::TestWithParam<Case> {};

TEST_P(IdentityDomain, Case) {
  // Each case gets new stores and a new clock, so users, failure counts and elapsed time do not
  // carry over to the next case.
  World w;
  GetParam().run(w);
}

// Uses the case name in place of the default index, so a failing case can be recognised and
// filtered by name.
INSTANTIATE_TEST_SUITE_P(Cases, IdentityDomain, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::identity::domain
