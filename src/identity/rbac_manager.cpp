/*
 * Decides what a session or a stored user may do. Grants come from three sources: the admin flag,
 * a list of permissions kept with the session or role, and a fixed map from role type to
 * permissions. Single checks end in has_permission, which leaves the comparison of grant and
 * permission to grant_matches. The sources are combined differently for sessions and for stored
 * users, so a change to one path does not carry over to the other.
 */
#include "identity/rbac_manager.hpp"

#include <map>

#include "db/models.hpp"
#include "db/permission_type.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identity {

namespace {

using P = db::PermissionType;

// Starts from the full list of permissions, so a newly added one reaches the roles built this way
// unless it is named in skip. Roles built with list gain nothing until they are edited.
std::vector<std::string> all_except(std::initializer_list<std::string_view> skip) {
  std::vector<std::string> out;
  for (std::string_view id : P::all()) {
    bool skipped = false;
    for (std::string_view s : skip) skipped = skipped || s == id;
    if (!skipped) out.emplace_back(id);
  }
  return out;
}

std::vector<std::string> list(std::initializer_list<std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Built once, on first use. The std::less<> comparator lets find take a string_view without making
// a std::string.
const std::map<std::string, std::vector<std::string>, std::less<>>& role_map() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m{
      {"super_admin", all_except({})},
      {"admin", all_except({P::USER_CREATE, P::USER_DELETE, P::AUDIT_VIEW, P::MARKET_AUDIT, P::MARKET_POLICY_EDIT})},
      {"operator",
       list({P::SERVICE_VIEW, P::API_DOCS_VIEW, P::PLUGIN_PORTS_VIEW, P::MAIL_SETTINGS_VIEW, P::MAIL_SEND_TEST,
             P::MAIL_TEMPLATES_VIEW, P::DB_VIEW, P::METRICS_VIEW, P::LOGS_VIEW, P::PLUGIN_VIEW, P::ROUTING_VIEW,
             P::CONTENT_VIEW, P::MARKET_VIEW})},
      {"auditor",
       list({P::LOGS_VIEW, P::AUDIT_VIEW, P::MARKET_AUDIT, P::DB_VIEW, P::DB_AUDIT, P::API_DOCS_VIEW,
             P::PLUGIN_PORTS_VIEW})},
  };
  return m;
}

// Takes only a JSON true: a missing member counts as false, and the string "true" does not make an
// admin.
bool is_admin(const Json& session) {
  return session.is_object() && session.value("is_admin", Json(false)) == Json(true);
}

std::string text_member(const Json& session, const char* key) {
  if (!session.is_object()) return {};
  auto it = session.find(key);
  return it != session.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool map_grants_any(std::string_view role_type, const std::vector<std::string>& permissions) {
  const auto& grants = RBACManager::get_role_permissions(role_type);
  for (const auto& p : permissions) {
    if (RBACManager::has_permission(grants, p)) return true;
  }
  return false;
}

}  // namespace

// An unknown role type gets an empty list, so it grants nothing. Both results live as long as the
// program, which makes returning a reference valid.
const std::vector<std::string>& RBACManager::get_role_permissions(std::string_view role_type) {
  static const std::vector<std::string> none;
  auto it = role_map().find(role_type);
  return it == role_map().end() ? none : it->second;
}

bool RBACManager::has_permission(const std::vector<std::string>& grants, std::string_view permission) {
  for (const auto& g : grants) {
    if (db::models::grant_matches(g, permission)) return true;
  }
  return false;
}

// Entries that are not strings are dropped and the rest kept; a value that is not an array gives
// no grants.
std::vector<std::string> RBACManager::grants_from_json(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> RBACManager::stored_permissions(const std::optional<std::string>& column) {
  if (!column || column->empty()) return {};
  return grants_from_json(read_json_or_discarded(*column));
}

std::string RBACManager::session_role_type(const Json& session) {
  std::string role = text_member(session, "user_role");
  return role.empty() ? "operator" : role;
}

// One matching permission is enough. The session's own permissions list is not consulted here, and
// an empty request is refused to everyone but an admin.
bool RBACManager::role_map_grants(const Json& session, const std::vector<std::string>& permissions) {
  return is_admin(session) || map_grants_any(session_role_type(session), permissions);
}

// The session's list adds to the role's grants and does not replace them: a permission missing
// from the list can still come from the role map.
bool RBACManager::session_has_permission(std::string_view permission, const Json& session) {
  if (is_admin(session)) return true;
  if (session.is_object() && has_permission(grants_from_json(session.value("permissions", Json())), permission))
    return true;
  std::string role = text_member(session, "user_role");
  // Falls back to a second key, which session_role_type does not read. A session holding only role
  // "auditor" is judged as auditor here but as operator in role_map_grants.
  if (role.empty()) role = text_member(session, "role");
  if (role.empty()) role = "operator";
  return has_permission(get_role_permissions(role), permission);
}

// Here a stored list replaces the role type's grants. An "operator" role that stores one
// permission yields just that one, while a column that is null, "[]" or holds no strings falls
// back to the operator entry of the map. A user with no role gets nothing, unlike a session, which
// defaults to operator.
std::vector<std::string> RBACManager::get_user_permissions(const db::models::User& user) {
  if (user.is_admin) return get_role_permissions("super_admin");
  if (!user.role) return {};
  std::vector<std::string> stored = stored_permissions(user.role->permissions);
  if (!stored.empty()) return stored;
  return user.role->role_type ? get_role_permissions(*user.role->role_type) : std::vector<std::string>{};
}

}  // namespace qv::identity
