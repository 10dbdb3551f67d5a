/*
 * Decides permissions from a user's administrator flag and the JSON list stored with the role.
 * User::has_permission passes that list to permission_list_grants, which tries grant_matches on
 * each string entry until one covers the id.
 */
#include "db/models.hpp"
#include "kernel/json_reader.hpp"

namespace qv::db::models {

bool grant_matches(std::string_view grant, std::string_view permission_id) {
  if (grant == permission_id || grant == "*") return true;
  if (grant.size() < 2 || !grant.ends_with(".*")) return false;
  std::string_view prefix = grant.substr(0, grant.size() - 2);
  // "users.*" gives the prefix "users": "users" and "users.edit" match, but "users2" fails because
  // its next character is not a dot.
  return permission_id == prefix || (permission_id.size() > prefix.size() && permission_id.starts_with(prefix) &&
                                     permission_id[prefix.size()] == '.');
}

bool permission_list_grants(const OptText& permissions_json, std::string_view permission_id) {
  if (!permissions_json) return false;
  Json list = read_json_or_discarded(*permissions_json);
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    if (entry.is_string() && grant_matches(entry.get_ref<const std::string&>(), permission_id)) return true;
  }
  return false;
}

bool User::has_permission(std::string_view permission_id) const {
  if (is_admin) return true;
  // A role_id alone is not enough; the role record must have been loaded.
  if (!role) return false;
  return permission_list_grants(role->permissions, permission_id);
}

std::string User::get_role_type() const {
  if (is_admin) return "super_admin";
  if (role && role->role_type) return *role->role_type;
  return "";
}

}  // namespace qv::db::models
