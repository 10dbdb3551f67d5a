#include "identity/rbac_manager.hpp"

#include <map>

#include "db/permission_type.hpp"

namespace qv::identity {

namespace {

using P = db::PermissionType;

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

}  // namespace

const std::vector<std::string>& RBACManager::get_role_permissions(std::string_view role_type) {
  static const std::vector<std::string> none;
  auto it = role_map().find(role_type);
  return it == role_map().end() ? none : it->second;
}

bool RBACManager::has_permission(const std::vector<std::string>& grants, std::string_view permission) {
  for (const auto& g : grants) {
    if (g == permission) return true;
  }
  for (const auto& g : grants) {
    if (g == "*") return true;
  }
  for (const auto& g : grants) {
    if (g.size() < 2 || g.compare(g.size() - 2, 2, ".*") != 0) continue;
    std::string_view prefix(g.data(), g.size() - 2);
    if (permission == prefix) return true;
    if (permission.size() > prefix.size() && permission.substr(0, prefix.size()) == prefix &&
        permission[prefix.size()] == '.')
      return true;
  }
  return false;
}

std::vector<std::string> RBACManager::grants_from_json(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace qv::identity
