#include "db/models.hpp"

namespace qv::db::models {

bool permission_list_grants(const OptText& permissions_json, std::string_view permission_id) {
  if (!permissions_json) return false;
  Json list = Json::parse(*permissions_json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    if (!entry.is_string()) continue;
    const auto& grant = entry.get_ref<const std::string&>();
    if (grant == permission_id || grant == "*") return true;
    if (grant.size() >= 2 && grant.ends_with(".*")) {
      std::string_view prefix(grant.data(), grant.size() - 2);
      if (permission_id == prefix) return true;
      if (permission_id.size() > prefix.size() && permission_id.starts_with(prefix) &&
          permission_id[prefix.size()] == '.')
        return true;
    }
  }
  return false;
}

bool User::has_permission(std::string_view permission_id) const {
  if (is_admin) return true;
  if (!role) return false;
  return permission_list_grants(role->permissions, permission_id);
}

std::string User::get_role_type() const {
  if (is_admin) return "super_admin";
  if (role && role->role_type) return *role->role_type;
  return "";
}

}  // namespace qv::db::models
