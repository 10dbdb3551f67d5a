#pragma once
// May this panel user do this? The fixed role map, the grant matching rule and the three ways
// of checking: the role map of the session's role type (the request guards), the session check
// (the permission list stored in the session first), and a user record's resolved permissions.
// Stateless: every function may run from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db::models {
struct User;
}

namespace qv::identity {

class RBACManager {
 public:
  // The permission ids of a role type; empty for a type the map does not know.
  static const std::vector<std::string>& get_role_permissions(std::string_view role_type);
  // Whether a grant list holds the permission: the id itself, "*", or "x.*" for "x" and "x.<...>".
  static bool has_permission(const std::vector<std::string>& grants, std::string_view permission);
  // The text elements of a JSON array of grants (anything else gives an empty list).
  static std::vector<std::string> grants_from_json(const Json& list);
  // A role's stored `permissions` column: the text elements of the JSON array it holds; absent,
  // empty, unparsable or not an array gives an empty list.
  static std::vector<std::string> stored_permissions(const std::optional<std::string>& column);

  // The role type the role-map check uses: the session's `user_role`, "operator" when absent.
  static std::string session_role_type(const Json& session);
  // The role-map check of the guards: an administrator passes; otherwise the map entry of
  // session_role_type must grant one of the ids. Stored lists play no part.
  static bool role_map_grants(const Json& session, const std::vector<std::string>& permissions);
  // The session check: an administrator passes; then the session's stored `permissions`; then
  // the map entry of the first non-empty of `user_role`, `role` and "operator". The session of a
  // request is ctx.session().data().
  static bool session_has_permission(std::string_view permission, const Json& session);

  // A user record's permissions: every id for an administrator; the role's stored list when it
  // is not empty, else the map entry of the role's type; nothing without a role.
  static std::vector<std::string> get_user_permissions(const db::models::User& user);
};

}  // namespace qv::identity
