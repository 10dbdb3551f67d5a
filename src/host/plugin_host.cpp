/*
 * Assembles what plugins can reach of the host. Configuration, capability registry and database
 * come from the application manager; the web parts are added only when it has a web server, and
 * they are collected first and handed over in one step.
 */
#include "host/plugin_host.hpp"

#include "admin/menu_manager.hpp"
#include "extensions/plugin_environment.hpp"
#include "host/app_manager.hpp"
#include "host/gateway_managers.hpp"
#include "host/sdk_adapters.hpp"
#include "host/composition.hpp"
#include "host/openapi_host.hpp"
#include "host/web_server.hpp"

namespace qv::host {

std::shared_ptr<extensions::PluginEnvironment> make_plugin_environment(AppManager& app) {
  auto env = std::make_shared<extensions::PluginEnvironment>(app.config(), app.capability_registry_slot());
  env->set_database(app.database());
  auto web = app.web();
  if (!web) return env;
  const Services& s = web->services();
  extensions::PluginWebParts parts;
  parts.app = s.app;
  parts.admin_hooks = s.admin_hook_manager;
  parts.plugin_routes = s.plugin_route_registry;
  if (const auto& g = s.gateway) {
    parts.service_registry = g->service_registry;
    parts.metrics_collector = g->metrics_collector;
  }
  parts.audit_logger = s.audit_logger;
  parts.port_hooks = s.plugin_port_hooks;
  parts.data_encryption = sdk_data_encryption(s.data_encryption);
  parts.schema_service = s.schema_service;
  // Without a menu manager the callback is not assigned. The capture shares ownership of the
  // manager.
  if (auto menus = s.menu_manager) parts.reload_menus = [menus] { menus->reload_all_menus(); };
  // Held weakly so that the environment does not keep the web server alive; once the server is
  // gone the callback answers false.
  parts.rebuild_openapi = [weak = std::weak_ptr<WebServer>(web)] {
    auto w = weak.lock();
    return w && trigger_openapi_rebuild(&w->services());
  };
  env->set_web(std::move(parts));
  return env;
}

}  // namespace qv::host
