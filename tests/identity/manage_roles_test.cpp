// The permission catalogue and the role editor's use case against MariaDB: creation rules,
// permission cleaning, system roles, deletion refusals.
#include "identity/manage_roles_use_case.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "identity/password_policy.hpp"
#include "identity/permission_catalog.hpp"
#include "identity_test_db.hpp"
#include "support/test_env.hpp"

namespace qv::identity {
namespace {

// Checks the permission catalogue in memory, then the role use case on a database of its own. The
// catalogue decides which permission ids are valid, and normalize_permissions uses the same notion
// to reduce client input to a sorted list without duplicates, which is what roles end up storing.
// The fixture builds the database first and the use case on its engine, and its outcome helper
// turns a refusal into a line of text so that successes and refusals fit one table. Some rows are
// written by SQL because create_role would refuse them, and later checks in a test rely on roles
// made earlier in it.
TEST(PermissionCatalogTest, EntriesGroupsAndCleaning) {
  const Json catalog = get_permissions_catalog();
  ASSERT_EQ(catalog.size(), 50u);
  EXPECT_EQ(catalog[0], (Json{{"id", "user_create"}, {"label", "Создание пользователей"}, {"group", "users"}}));
  EXPECT_EQ(catalog[46], (Json{{"id", "admin.files.view"}, {"label", "admin.files.view"}, {"group", "other"}}));
  const Json groups = get_group_labels();
  EXPECT_EQ(groups.size(), 13u);
  EXPECT_EQ(groups["auth"], "Аутентификация");
  EXPECT_FALSE(groups.contains("other"));
  for (const auto& entry : catalog) {
    EXPECT_TRUE(is_valid_permission(entry["id"].get<std::string>()));
    EXPECT_TRUE(entry["group"] == "other" || groups.contains(entry["group"].get<std::string>())) << entry;
  }
  EXPECT_FALSE(is_valid_permission("*"));
  EXPECT_FALSE(is_valid_permission("content.*"));

  using V = std::vector<std::string>;
  struct Case {
    Json raw;
    V expected;
  } cases[] = {
      {Json::array({"db_view", "db_view", "bogus", "*", "audit_view", "content.*", 5}), V{"audit_view", "db_view"}},
      {R"(["metrics_view", "logs_view"])", V{"logs_view", "metrics_view"}},
      {"not json", V{}},
      {R"({"a": 1})", V{}},
      {nullptr, V{}},
      {42, V{}},
      {Json{{"db_view", true}}, V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_permissions(c.raw), c.expected) << c.raw;
}

class ManageRolesTest : public ::testing::Test {
 protected:
  // The use case is built from the engine of db_, so the database has to exist first.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<identitytest::IdentityDb>("roles");
    roles_ = std::make_unique<ManageRolesUseCase>(db_->engine());
  }
  // "<status> <message>" of the refusal, or "ok".
  std::string outcome(const std::function<void()>& op) {
    // Just RoleManagementError becomes text. Another exception, such as one from the database,
    // leaves this helper and fails the test instead of passing for a refusal.
    try {
      op();
      return "ok";
    } catch (const RoleManagementError& e) {
      return std::to_string(e.status_code()) + " " + e.message();
    }
  }
  // Declared before roles_ and therefore destroyed after it, so the engine outlives the use case
  // built on it.
  std::unique_ptr<identitytest::IdentityDb> db_;
  std::unique_ptr<ManageRolesUseCase> roles_;
};

TEST_F(ManageRolesTest, CreateRules) {
  // Exactly at the limit of 32 characters: accepted as it is, refused with one more letter.
  const std::string n32(32, 'x');
  std::string cyr;  // 32 characters in 64 bytes
  // A limit counted in bytes would refuse this name; that it is accepted shows that characters are
  // counted.
  for (int i = 0; i < 32; ++i) cyr += "ж";
  // The cases run in order on one database. "OPS" is refused because the row before it created
  // "ops" and names are compared without regard to case; "admin" is there from the start.
  struct Case {
    Json payload;
    std::string outcome;
  } cases[] = {
      {Json::object(), "422 Имя роли обязательно"},
      {Json{{"name", "   "}}, "422 Имя роли обязательно"},
      {Json{{"name", n32 + "y"}}, "422 Имя роли не длиннее 32 символов"},
      {Json{{"name", "r-admin"}, {"role_type", "admin"}}, "422 Недопустимый тип роли"},
      {Json{{"name", "r-system"}, {"role_type", " System "}}, "422 Недопустимый тип роли"},
      {Json{{"name", "r-super"}, {"role_type", "super_admin"}}, "422 Недопустимый тип роли"},
      {Json{{"name", n32}}, "ok"},
      {Json{{"name", cyr}}, "ok"},
      {Json{{"name", "ops"}, {"role_type", "OPERATOR"}}, "ok"},
      {Json{{"name", "OPS"}}, "409 Роль с таким именем уже существует"},
      {Json{{"name", "admin"}}, "409 Роль с таким именем уже существует"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { roles_->create_role(c.payload); }), c.outcome) << c.payload;
  // "OPERATOR" was sent; the type is stored in lower case.
  EXPECT_EQ(db_->rows("SELECT role_type FROM roles WHERE name = 'ops'")[0]["role_type"], "operator");

  // One payload for the cleaning of each field: blanks around the name, a description that is too
  // long, and permissions with a duplicate, an unknown id and a wildcard.
  Json role = roles_->create_role(Json{{"name", "  auditors  "},
                                       {"description", "  " + std::string(300, 'd') + " "},
                                       {"permissions", Json::array({"db_view", "db_view", "bogus", "*", "audit_view"})}});
  EXPECT_EQ(role["name"], "auditors");
  EXPECT_EQ(role["role_type"], "custom");
  // Blanks are trimmed before the text is cut to 255. In the other order the two leading blanks
  // would use up places and just 253 letters would remain.
  EXPECT_EQ(role["description"], std::string(255, 'd'));
  EXPECT_EQ(role["permissions"], Json::array({"audit_view", "db_view"}));
  EXPECT_EQ(role["password_policy"], password_policy::DEFAULT_PASSWORD_POLICY);
  EXPECT_EQ(role["public_api_blocked"], false);
  EXPECT_EQ(role["is_system"], false);
  const Json row = db_->rows("SELECT permissions, password_policy FROM roles WHERE name = 'auditors'")[0];
  // Compares the stored text itself, down to the blank after the comma, so a change in how the
  // list is written shows up here.
  EXPECT_EQ(row["permissions"], R"(["audit_view", "db_view"])");
  EXPECT_EQ(Json::parse(row["password_policy"].get<std::string>()), password_policy::DEFAULT_PASSWORD_POLICY);
  // A role created without permissions gets an empty list, not null.
  EXPECT_EQ(roles_->create_role(Json{{"name", "plain"}})["permissions"], Json::array());
}

TEST_F(ManageRolesTest, UpdateDeleteAndSystemRoles) {
  // Written by SQL because create_role refuses system types. The mixed case of the type still
  // makes it a system role, as is_system shows below.
  db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES ('root', 'Super_Admin', '[\"*\"]')");
  const int64_t root = db_->role_id("root");
  const int64_t custom = roles_->create_role(Json{{"name", "editors"}})["id"];
  const int64_t kept = roles_->create_role(Json{{"name", "kept"}})["id"];
  // One assigned user is what blocks the deletion of "kept" further down.
  db_->sql("INSERT INTO users (username, password, role_id) VALUES ('u1', 'x', %s)", {kept});

  EXPECT_EQ(outcome([&] { roles_->update_role(root, Json{{"permissions", Json::array({"db_view"})}}); }),
            "403 Permissions системной роли нельзя изменить");
  // Just the permissions of a system role are locked; its password policy and API flag can still
  // be changed.
  auto root_after = roles_->update_role(root, Json{{"password_policy", Json{{"min_length", 12}}},
                                                   {"public_api_blocked", 1},
                                                   {"description", nullptr}});
  ASSERT_TRUE(root_after);
  EXPECT_EQ((*root_after)["password_policy"]["min_length"], 12);
  // A partial policy is filled up from the defaults: min_length alone was sent, yet require_digit
  // is present.
  EXPECT_EQ((*root_after)["password_policy"]["require_digit"], true);
  EXPECT_EQ((*root_after)["public_api_blocked"], true);
  // The wildcard survives an update that does not mention permissions, although
  // normalize_permissions would drop it from input.
  EXPECT_EQ((*root_after)["permissions"], Json::array({"*"}));
  EXPECT_EQ((*root_after)["is_system"], true);

  // An unknown id gives an empty result whatever the payload holds, even an empty one, whereas
  // delete_role throws a 404 for it.
  EXPECT_FALSE(roles_->update_role(9999, Json{{"permissions", Json::array()}}));
  EXPECT_FALSE(roles_->update_role(9999, Json{{"description", "x"}}));
  EXPECT_FALSE(roles_->update_role(9999, Json::object()));
  // A role's name is fixed once created: a new one is ignored without an error and the current
  // role is returned.
  EXPECT_EQ(roles_->update_role(custom, Json{{"name", "renamed"}})->at("name"), "editors");

  // Permissions may also come as JSON text, and "x.*" is dropped from them. Unlike in create_role
  // the description keeps its outer blanks, and a policy that is not a map gives the defaults.
  auto edited = roles_->update_role(custom, Json{{"permissions", R"(["routing_edit", "x.*"])"},
                                                 {"description", "  kept blanks "},
                                                 {"password_policy", "not a map"}});
  EXPECT_EQ((*edited)["permissions"], Json::array({"routing_edit"}));
  EXPECT_EQ((*edited)["description"], "  kept blanks ");
  EXPECT_EQ((*edited)["password_policy"], password_policy::DEFAULT_PASSWORD_POLICY);

  EXPECT_EQ(outcome([&] { roles_->delete_role(9999); }), "404 Роль не найдена");
  EXPECT_EQ(outcome([&] { roles_->delete_role(root); }), "403 Системную роль нельзя удалить");
  EXPECT_EQ(outcome([&] { roles_->delete_role(kept); }), "403 Нельзя удалить роль с назначенными пользователями");
  EXPECT_EQ(outcome([&] { roles_->delete_role(custom); }), "ok");
  EXPECT_FALSE(roles_->get_role(custom));
  EXPECT_TRUE(roles_->get_role(kept));

  // "editors" is gone by now. List entries leave out is_system, which the answers for a single
  // role carry.
  const Json list = roles_->list_roles();
  ASSERT_EQ(list.size(), 4u);  // admin, user, root, kept
  EXPECT_FALSE(list[0].contains("is_system"));
  EXPECT_EQ(list[0]["name"], "admin");
}

}  // namespace
}  // namespace qv::identity
