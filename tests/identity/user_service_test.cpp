// The admin user store against MariaDB: checks in their order, role assignment, renames,
// passwords and deletion.
#include "identity/user_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/row_values.hpp"
#include "identity/password_hash.hpp"
#include "identity_test_db.hpp"
#include "support/test_env.hpp"

namespace qv::identity {
namespace {

// Drives UserService directly on a MariaDB test database, with no web layer between. SetUp opens
// the database helper first and builds the store on its engine; the tests then act through the
// store and check the outcome through its own reads or through plain SQL. One test runs a table of
// operations in sequence on shared rows, so later entries depend on what earlier ones stored. The
// other follows a single user from creation through role, password and flag changes to deletion.
class UserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<identitytest::IdentityDb>("users");
    store_ = std::make_unique<UserService>(db_->engine());
  }
  // Declared before store_, so it is destroyed after it: the store works on this object's engine.
  std::unique_ptr<identitytest::IdentityDb> db_;
  std::unique_ptr<UserService> store_;
};

TEST_F(UserServiceTest, EdgeCases) {
  const int64_t system_role = db_->role_id("user");  // type "system": administrators only
  // Must be a real id: create_user takes role id 0 as "no role", so a missing role would turn the
  // system-role refusals below into plain successes.
  ASSERT_NE(system_role, 0);
  // The type is written with a capital on purpose; the "custom role for anyone" entry expects it
  // to count as an ordinary role.
  db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES ('ops', 'Custom', '[]')");
  const int64_t custom_role = db_->role_id("ops");
  const auto ann = store_->create_user("ann", "secret1", "ann@example.com");
  const auto bob = store_->create_user("bob", "secret2");

  // The entries share one database and run from top to bottom. "cid" is refused twice before it is
  // accepted, which also shows that a refusal stores nothing: a leftover row would make the third
  // attempt fail as a duplicate.
  struct Case {
    const char* name;
    std::function<void()> op;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"two-letter name", [&] { store_->create_user("ab", "secret1"); }, "Username должен быть не короче 3 символов"},
      {"five-character password", [&] { store_->create_user("abc", "12345"); },
       "Пароль должен быть не короче 6 символов"},
      {"name check before the duplicate check", [&] { store_->create_user("an", "secret1"); },
       "Username должен быть не короче 3 символов"},
      {"password check before the duplicate check", [&] { store_->create_user("ann", "12345"); },
       "Пароль должен быть не короче 6 символов"},
      {"taken name", [&] { store_->create_user("ann", "secret1"); }, "Пользователь с таким именем уже существует"},
      {"taken name in another case", [&] { store_->create_user("ANN", "secret1"); },
       "Пользователь с таким именем уже существует"},
      {"unknown role", [&] { store_->create_user("cid", "secret1", "", false, 9999); }, "Указанная роль не найдена"},
      {"system role for a non-administrator", [&] { store_->create_user("cid", "secret1", "", false, system_role); },
       "Административную роль можно назначить только admin-пользователю"},
      {"system role for an administrator", [&] { store_->create_user("cid", "secret1", "", true, system_role); }, ""},
      {"custom role for anyone", [&] { store_->create_user("dan", "secret1", "", false, custom_role); }, ""},
      {"rename to the own name", [&] { store_->update_username(ann.id, "ann"); }, ""},
      {"rename to another user's name", [&] { store_->update_username(ann.id, "bob"); },
       "Пользователь с таким именем уже существует"},
      {"rename to a two-letter name", [&] { store_->update_username(bob.id, "bo"); }, ""},
      {"re-role checks the given flag", [&] { store_->update_role_id(ann.id, system_role, false); },
       "Административную роль можно назначить только admin-пользователю"},
      {"short new password", [&] { store_->change_password(ann.id, "12345"); },
       "Пароль должен быть не короче 6 символов"},
  };
  for (const auto& c : cases) {
    // Stays empty when the operation returns normally, which matches the empty error of a
    // succeeding entry. Only UserValidationError is turned into text; another exception type
    // escapes and fails the test.
    std::string got;
    try {
      c.op();
    } catch (const UserValidationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
  EXPECT_EQ(db_->rows("SELECT username FROM users ORDER BY id").size(), 4u);  // ann, bo, cid, dan
  // The two-letter name that creation refuses is accepted by a rename, and the row keeps its id.
  EXPECT_EQ(store_->get_user_by_username("bo")->id, bob.id);
}

TEST_F(UserServiceTest, StoredValues) {
  // The last argument, role id 0, is stored as no role, as the role_id check below shows.
  auto u = store_->create_user("eve", "pass-word", "eve@example.com", false, 0);
  EXPECT_GT(u.id, 0);
  // rfind with position 0 is a starts-with test. The prefix names the bcrypt variant 2b and cost
  // 12, so a change of the hashing cost must be repeated here.
  EXPECT_EQ(u.password.rfind("$2b$12$", 0), 0u) << u.password;
  EXPECT_TRUE(bcrypt_verify("pass-word", u.password));
  EXPECT_FALSE(u.role_id);
  EXPECT_FALSE(u.is_admin);
  EXPECT_EQ(u.email, "eve@example.com");

  db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES ('auditors', 'auditor', '[\"db_view\"]')");
  const int64_t auditors = db_->role_id("auditors");
  // The type "auditor" is not an administrators-only type, so the role goes to a user whose admin
  // flag is false.
  EXPECT_TRUE(store_->update_role_id(u.id, auditors, false));
  auto loaded = store_->get_user_by_id(u.id);
  // Stops the test here, since the next lines dereference both the user and its role.
  ASSERT_TRUE(loaded && loaded->role);
  EXPECT_EQ(loaded->role->name, "auditors");
  EXPECT_EQ(loaded->role->role_type, "auditor");
  EXPECT_EQ(loaded->role->permissions, "[\"db_view\"]");
  // nullopt takes the role away; the reloaded user then has no role object at all.
  EXPECT_TRUE(store_->update_role_id(u.id, std::nullopt, false));
  EXPECT_FALSE(store_->get_user_by_id(u.id)->role);

  EXPECT_TRUE(store_->change_password(u.id, "another-pass"));
  EXPECT_TRUE(bcrypt_verify("another-pass", store_->get_user_by_id(u.id)->password));
  // The store does not check the form of an address, so any text is kept as given.
  EXPECT_TRUE(store_->update_email(u.id, "not an address"));
  EXPECT_TRUE(store_->update_admin(u.id, true));
  // The user was created as "eve": lookup by name ignores case, in line with the duplicate check
  // on creation.
  auto changed = store_->get_user_by_username("EVE");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->email, "not an address");
  EXPECT_TRUE(changed->is_admin);

  // Updates by an id that names no user change nothing and still answer true.
  EXPECT_TRUE(store_->update_email(999999, "x"));
  EXPECT_FALSE(store_->get_user_by_id(999999));
  // Unlike the updates, deletion reports whether there was a user to delete.
  EXPECT_FALSE(store_->delete_user_by_id(999999));
  EXPECT_TRUE(store_->delete_user_by_id(u.id));
  EXPECT_FALSE(store_->get_user_by_id(u.id));
}

}  // namespace
}  // namespace qv::identity
