/*
 * Pins the permission catalogue and the way a user's role and administrator flag answer permission
 * questions. The model tests build users in memory, so no database is involved.
 */
#include <gtest/gtest.h>

#include <set>

#include "db/models.hpp"
#include "db/permission_type.hpp"

using qv::db::PermissionType;
using qv::db::RoleType;
using qv::db::models::Role;
using qv::db::models::User;

namespace {

// The permissions are passed as raw JSON text, which lets a case hold malformed text; nullopt
// stands for a NULL column.
User member_of(std::optional<std::string> permissions, std::optional<std::string> role_type = std::nullopt) {
  User u;
  u.username = "u";
  Role r;
  r.name = "r";
  r.permissions = std::move(permissions);
  r.role_type = std::move(role_type);
  u.role = r;
  return u;
}

}  // namespace

TEST(PermissionVocabulary, FiftyDistinctIdsInCatalogueOrder) {
  auto all = PermissionType::all();
  std::set<std::string_view> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), 50u);
  EXPECT_EQ(all.front(), "user_create");
  EXPECT_EQ(all[16], "content.view");
  EXPECT_EQ(all.back(), "admin.files.manage");
  // The two tables are parallel: the same index must mean the same permission in both, so an id
  // inserted into one needs its entry at the same place in the other.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(qv::db::PERMISSION_INFO[i].id, all[i]);
  // File permissions have no catalogue entry of their own: their id is the label.
  EXPECT_EQ(qv::db::PERMISSION_INFO[46].label, "admin.files.view");
  EXPECT_EQ(qv::db::PERMISSION_INFO[46].group, "other");
  EXPECT_EQ(qv::db::PERMISSION_INFO[42].label, "Настройки Public Auth");
  EXPECT_EQ(RoleType::SUPER_ADMIN, "super_admin");
  EXPECT_EQ(RoleType::all().size(), 4u);
}

TEST(UserModel, HasPermission) {
  struct Case {
    std::optional<std::string> permissions;
    std::string id;
    bool expected;
  };
  // "content.*" covers "content" itself and ids starting with "content.", so "contentx" and
  // "content_view" stay outside. Entries that are not strings are skipped without spoiling the
  // rest, and the number 5 does not grant "5". Text that is not a JSON array grants nothing and
  // does not throw.
  const Case cases[] = {
      {R"(["content.*"])", "content.view", true},
      {R"(["content.*"])", "content.publish", true},
      {R"(["content.*"])", "content", true},
      {R"(["content.*"])", "contentx", false},
      {R"(["content.*"])", "content_view", false},
      {R"(["*"])", "anything.outside.the.vocabulary", true},
      {R"(["db_view", 5, null])", "db_view", true},
      {R"([5])", "5", false},
      {std::nullopt, "db_view", false},
      {"not json", "db_view", false},
      {R"({"db_view": true})", "db_view", false},
      {R"(["db_view"])", "db_edit", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(member_of(c.permissions).has_permission(c.id), c.expected)
        << (c.permissions ? *c.permissions : "NULL") << " / " << c.id;
}

// The administrator flag works without a role and reports super_admin. A user without a role and a
// role without a type both give an empty string.
TEST(UserModel, AdministratorAndRoleType) {
  User admin;
  admin.is_admin = true;
  EXPECT_EQ(admin.get_role_type(), "super_admin");
  EXPECT_TRUE(admin.has_permission("whatever"));

  User no_role;
  EXPECT_FALSE(no_role.has_permission(PermissionType::DB_VIEW));
  EXPECT_EQ(no_role.get_role_type(), "");
  EXPECT_EQ(member_of(R"([])").get_role_type(), "");
  EXPECT_EQ(member_of(R"([])", "operator").get_role_type(), "operator");
}
