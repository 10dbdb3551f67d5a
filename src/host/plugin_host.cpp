#include "host/plugin_host.hpp"

#include "extensions/plugin_environment.hpp"
#include "host/app_manager.hpp"
#include "host/gateway_managers.hpp"
#include "host/rbac_manager.hpp"
#include "host/request_guards.hpp"
#include "host/web_server.hpp"
#include "quillvane/rbac.hpp"

namespace qv::host {

namespace {

class HostRoleMap : public sdk::RBACManager {
 public:
  std::vector<std::string> get_role_permissions(std::string_view role_type) const override {
    return host::RBACManager::get_role_permissions(role_type);
  }
  bool has_permission(const std::vector<std::string>& grants, std::string_view permission) const override {
    return host::RBACManager::has_permission(grants, permission);
  }
};

}  // namespace

std::shared_ptr<extensions::PluginEnvironment> make_plugin_environment(AppManager& app) {
  auto env = std::make_shared<extensions::PluginEnvironment>(app.config(), app.capability_registry_slot());
  env->set_database(app.database());
  auto web = app.web();
  if (!web) return env;
  extensions::PluginWebParts parts;
  parts.app = web->app_ptr();
  parts.admin_hooks = web->admin_hook_manager();
  parts.plugin_routes = web->plugin_route_registry();
  if (const auto& g = web->gateway()) {
    parts.service_registry = g->service_registry;
    parts.metrics_collector = g->metrics_collector;
  }
  parts.audit_logger = web->audit_logger();
  parts.port_hooks = web->plugin_port_hooks();
  parts.rbac = std::make_shared<const HostRoleMap>();
  parts.guards.login_required = login_required;
  parts.guards.permission_required = permission_required;
  parts.guards.not_admin = admin_only;
  env->set_web(std::move(parts));
  return env;
}

}  // namespace qv::host
