#include "host/plugin_host.hpp"

#include "extensions/plugin_environment.hpp"
#include "host/app_manager.hpp"
#include "host/gateway_managers.hpp"
#include "host/sdk_adapters.hpp"
#include "host/web_server.hpp"

namespace qv::host {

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
  parts.data_encryption = sdk_data_encryption(web->data_encryption());
  env->set_web(std::move(parts));
  return env;
}

}  // namespace qv::host
