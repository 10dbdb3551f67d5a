// The role map, wildcard grants, the session check and a user record's permissions.
#include "identity/rbac_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/models.hpp"
#include "db/permission_type.hpp"

namespace qv::identity {
namespace {

using Grants = std::vector<std::string>;

// Each row gives a list of grants, one permission and the expected answer. A grant ending in ".*"
// covers its stem and whatever follows the stem and a dot, a lone "*" covers everything, and other
// grants must equal the permission. So "admin.files.*" accepts "admin.files" and
// "admin.files.manage" but refuses "admin.file", and "db.*" refuses "db_view" because an
// underscore is not a dot.
TEST(RBACManager, GrantMatching) {
  struct Case {
    Grants grants;
    std::string permission;
    bool granted;
  } cases[] = {
      {{"admin.files.*"}, "admin.files.manage", true},
      {{"admin.files.*"}, "admin.files", true},
      {{"admin.files.*"}, "admin.file", false},
      {{"admin.*"}, "admin.files.view", true},
      {{"content.*"}, "content.view", true},
      {{"content.*"}, "content", true},
      {{"content.*"}, "contentx.view", false},
      {{"db.*"}, "db_view", false},
      {{"*"}, "anything at all", true},
      {{"db_view"}, "db_view", true},
      {{"db_view"}, "db_edit", false},
      {{".*"}, ".x", true},
      {{}, "db_view", false},
  };
  for (const auto& c : cases) {
    // The failure text shows the first grant only, and the empty() test keeps the row without
    // grants from indexing an empty vector.
    EXPECT_EQ(RBACManager::has_permission(c.grants, c.permission), c.granted)
        << (c.grants.empty() ? "" : c.grants[0]) << " / " << c.permission;
  }
}

// The lists are compared as vectors, so the order of entries counts as well as their presence;
// reordering a role in the map fails here.
TEST(RBACManager, RoleMap) {
  const auto all = db::PermissionType::all();
  EXPECT_EQ(RBACManager::get_role_permissions("super_admin"), Grants(all.begin(), all.end()));
  const auto& admin = RBACManager::get_role_permissions("admin");
  // The size alone would miss one permission swapped for another, so the loop below also names
  // five that must stay out of the admin role.
  EXPECT_EQ(admin.size(), 45u);
  for (const char* missing : {"user_create", "user_delete", "audit_view", "market_audit", "market_policy_edit"})
    EXPECT_EQ(std::count(admin.begin(), admin.end(), missing), 0) << missing;
  EXPECT_EQ(RBACManager::get_role_permissions("operator"),
            (Grants{"service_view", "api_docs_view", "plugin_ports_view", "mail_settings_view", "mail_send_test",
                    "mail_templates_view", "db_view", "metrics_view", "logs_view", "plugin_view", "routing_view",
                    "content.view", "market_view"}));
  EXPECT_EQ(RBACManager::get_role_permissions("auditor"), (Grants{"logs_view", "audit_view", "market_audit", "db_view",
                                                                  "db_audit", "api_docs_view", "plugin_ports_view"}));
  // An unknown role gives an empty list instead of an error, and names are case-sensitive: "admin"
  // has 45 entries, "Admin" has none.
  for (const char* none : {"custom", "system", "", "Admin"})
    EXPECT_TRUE(RBACManager::get_role_permissions(none).empty());
}

// Both checks run on the same session because they differ in sources. With a stored "db_edit" and
// user_role "auditor", the session check passes through the stored list while the role map
// refuses, since the auditor entry lacks it. The `role` key likewise helps only the session check,
// and is_admin passes both even for "custom", which has no map entry.
TEST(RBACManager, SessionChecks) {
  struct Case {
    const char* name;
    Json session;
    std::string permission;
    bool session_check;   // session_has_permission
    bool role_map_check;  // the guards' role-map check
  } cases[] = {
      {"no role: operator entry", Json{{"is_admin", false}, {"permissions", Json::array()}}, "metrics_view", true,
       true},
      {"no role: operator lacks config_view", Json{{"is_admin", false}}, "config_view", false, false},
      {"stored list first", Json{{"permissions", {"db_edit"}}, {"user_role", "auditor"}}, "db_edit", true, false},
      {"map of user_role second", Json{{"permissions", {"db_edit"}}, {"user_role", "auditor"}}, "audit_view", true,
       true},
      {"neither", Json{{"permissions", {"db_edit"}}, {"user_role", "auditor"}}, "config_edit", false, false},
      {"administrator", Json{{"is_admin", true}, {"user_role", "custom"}}, "user_delete", true, true},
      {"role when user_role is empty", Json{{"user_role", ""}, {"role", "auditor"}}, "audit_view", true, false},
      {"custom type: stored list only", Json{{"user_role", "custom"}, {"permissions", {"content.*"}}}, "content.api",
       true, false},
      {"custom type: no map entry", Json{{"user_role", "custom"}}, "metrics_view", false, false},
      {"not a map", Json(), "metrics_view", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RBACManager::session_has_permission(c.permission, c.session), c.session_check) << c.name;
    EXPECT_EQ(RBACManager::role_map_grants(c.session, {c.permission}), c.role_map_check) << c.name;
  }
}

// The stored list wins when it yields at least one text; otherwise the map of the role type
// applies. Thus "[1, 2]" on an operator drops both numbers and falls back to the operator map,
// while "[]" on "custom" ends empty because that type has no map entry.
TEST(RBACManager, UserRecordPermissions) {
  auto user = [](bool is_admin, std::optional<std::string> type, std::optional<std::string> stored, bool role = true) {
    db::models::User u;
    u.is_admin = is_admin;
    // With `role` false the user has no role at all, which is a different case from a role whose
    // type is absent.
    if (role) {
      db::models::Role r;
      r.role_type = std::move(type);
      r.permissions = std::move(stored);
      u.role = r;
    }
    return u;
  };
  const auto& operator_map = RBACManager::get_role_permissions("operator");
  const auto all = db::PermissionType::all();
  struct Case {
    const char* name;
    db::models::User user;
    Grants want;
  } cases[] = {
      {"empty stored list", user(false, "operator", "[]"), operator_map},
      {"stored text not JSON", user(false, "operator", "db_view,"), operator_map},
      {"stored numbers", user(false, "operator", "[1, 2]"), operator_map},
      {"stored list absent", user(false, "operator", std::nullopt), operator_map},
      {"stored object", user(false, "operator", R"({"a": "db_view"})"), operator_map},
      {"stored list replaces the map", user(false, "admin", R"(["db_view"])"), Grants{"db_view"}},
      {"stored texts kept, others dropped", user(false, "custom", R"(["a.*", 3, "b"])"), Grants{"a.*", "b"}},
      {"custom type, empty list", user(false, "custom", "[]"), Grants{}},
      {"role without type", user(false, std::nullopt, "[]"), Grants{}},
      {"no role", user(false, std::nullopt, std::nullopt, false), Grants{}},
      {"administrator", user(true, "custom", R"(["db_view"])"), Grants(all.begin(), all.end())},
  };
  // The administrator row expects the full list in its original order, although its role stores
  // only "db_view".
  for (const auto& c : cases) EXPECT_EQ(RBACManager::get_user_permissions(c.user), c.want) << c.name;
}

}  // namespace
}  // namespace qv::identity
