#include "host/app_container.hpp"

#include <stdexcept>

#include "host/routes/api_setup_v1.hpp"
#include "host/routes/base_v1.hpp"
#include "host/setup_token.hpp"
#include "gateway/routes/api_load.hpp"
#include "gateway/routes/api_load_balancing_v1.hpp"
#include "gateway/routes/api_protocols.hpp"
#include "gateway/routes/api_resilience.hpp"
#include "gateway/routes/api_routing_v1.hpp"
#include "gateway/routes/api_scalability.hpp"
#include "gateway/routes/api_services_v1.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "host/gateway_managers.hpp"
#include "ops/routes/api_mail.hpp"
#include "ops/services_catalog.hpp"
#include "gateway/routing/routing_store.hpp"
#include "extensions/plugin_manager.hpp"
#include "extensions/routes/api_plugin_ports_v1.hpp"
#include "extensions/routes/api_modules_v1.hpp"
#include "extensions/routes/api_plugins_v1.hpp"
#include "host/required_components_manager.hpp"
#include "host/api_versioning.hpp"
#include "host/app_manager.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/request_guards.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/lockout_service.hpp"
#include "identity/manage_roles_use_case.hpp"
#include "identity/routes/api_admin_auth_settings_v1.hpp"
#include "identity/routes/api_admin_users_email_v1.hpp"
#include "identity/routes/api_auth.hpp"
#include "identity/routes/api_users.hpp"
#include "identity/user_management_service.hpp"
#include "identity/user_service.hpp"
#include "identity/routes/api_public_auth_v1.hpp"
#include "identity/routes/auth.hpp"
#include "kernel/core_version.hpp"
#include "monitoring/routes/api_integrations.hpp"
#include "monitoring/routes/api_logs.hpp"
#include "monitoring/routes/api_metrics.hpp"
#include "monitoring/routes/api_metrics_legacy.hpp"
#include "monitoring/routes/api_monitoring_v1.hpp"
#include "monitoring/routes/api_performance.hpp"
#include "monitoring/routes/api_tracing.hpp"
#include "monitoring/routes/metrics_handlers.hpp"
#include "security/routes/api_data_security.hpp"
#include "security/routes/api_integrity.hpp"

namespace qv::host {

namespace {

using identity::admin_only;
using identity::csrf_protect;
using identity::handle_api_errors;
using identity::login_required;

void setup_routes(http::Blueprint& bp, WebServer& ws) {
  auto token = std::make_shared<SetupToken>(ws.config());
  Json done = ws.config().get("app.setup_completed", false);
  if (!(done.is_boolean() && done.get<bool>())) token->ensure();
  register_setup_routes(bp, ws.config(), SetupRoutesOptions{.token = token});
}

void auth_routes(http::Blueprint& bp, WebServer& ws) {
  identity::register_auth_routes(
      bp, identity::AuthPageHost{ws.auth_service(), [&ws] { ws.ensure_db(); },
                                 [&ws](std::string_view key, const Json& def) { return ws.live_config(key, def); },
                                 nullptr});
}

void api_auth_routes(http::Blueprint& bp, WebServer& ws) {
  identity::register_api_auth_routes(bp, identity::AuthApiHost{ws.auth_service(), ws.mfa_manager(),
                                                               ws.unified_auth_manager()});
}

// The letters of the public accounts over a mail gateway of the application's capabilities
// (which finds a provider registered later too); none before the application manager is set.
identity::PublicAccountLettersSource public_account_letters(WebServer& ws) {
  return [&ws](std::shared_ptr<identity::AuthSettingsRepository> settings)
             -> std::shared_ptr<identity::PublicAccountLetters> {
    AppManager* am = ws.app_manager();
    if (!am) return nullptr;
    return identity::mail_account_letters(identity::get_mail_gateway(am->capability_registry_slot()),
                                          std::move(settings));
  };
}

// The public accounts' service; each lookup first completes its one-time mail wiring.
std::shared_ptr<identity::PublicAuthService> wired_public_auth_service(WebServer& ws) {
  auto service = ws.public_auth_service();
  if (service) service->wire_mail_gateway(public_account_letters(ws));
  return service;
}

void public_auth_routes(http::Blueprint& bp, WebServer& ws) {
  identity::register_public_auth_routes(
      bp, identity::PublicAuthRouteDeps{
              [&ws] { return wired_public_auth_service(ws); },
              [](http::Handler h) { return identity::require_jwt_audience("public", std::move(h)); },
              [](http::Handler h) { return handle_api_errors(std::move(h)); }});
}

void users_routes(http::Blueprint& bp, WebServer& ws) {
  auto public_auth = ws.public_auth_service();
  identity::register_api_users_routes(
      bp, identity::UsersApiDeps{
              std::make_shared<identity::UserService>(),
              std::make_shared<identity::UserManagementService>(ws.clock()),
              std::make_shared<identity::ManageRolesUseCase>(nullptr, ws.clock()),
              std::make_shared<identity::LockoutService>(public_auth ? public_auth->settings() : nullptr, nullptr,
                                                         ws.clock())});
}

void auth_settings_routes(http::Blueprint& bp, WebServer& ws) {
  if (auto public_auth = ws.public_auth_service())
    identity::register_admin_auth_settings_routes(bp, public_auth->settings());
}

void users_email_routes(http::Blueprint& bp, WebServer& ws) {
  identity::register_admin_users_email_routes(bp, [&ws] { return wired_public_auth_service(ws); });
}

// The rule store of the web server, made on first use.
std::shared_ptr<gateway::RoutingStore> routing_store(WebServer& ws) {
  gateway::RoutingHostHooks hooks;
  hooks.set_routing_views = [&ws](Json ss, Json ep) { ws.set_routing_views(std::move(ss), std::move(ep)); };
  return gateway::RoutingStore::of(ws.app(), ws.config(), std::move(hooks));
}

// The web host's guards for the admin route builders of the areas.
http::RouteGuards admin_guards(WebServer& ws) {
  return http::RouteGuards{
      login_required,
      [v = ws.api_versioning()](http::Handler h) { return v->version_required({"v1"}, std::move(h)); },
      [](http::Handler h) { return handle_api_errors(std::move(h)); },
      csrf_protect,
      admin_only};
}

void routing_routes(http::Blueprint& bp, WebServer& ws) {
  gateway::register_api_routing_routes(bp, routing_store(ws), admin_guards(ws));
}

// The catalog routes; the service operations, information and database routes of the
// containers area follow them here.
void services_routes(http::Blueprint& bp, WebServer& ws) {
  const auto& g = ws.gateway();
  gateway::CatalogRouteDeps deps;
  deps.registry = g->service_registry;
  deps.metrics = g->metrics_collector;
  deps.services_catalog = [&ws] { return ops::build_services_catalog(ws.config().get_all()); };
  deps.configured_services = [&ws] { return ops::build_configured_services_list(ws.config().get_all()); };
  gateway::register_catalog_routes(bp, std::move(deps), admin_guards(ws));
}

void load_balancing_routes(http::Blueprint& bp, WebServer& ws) {
  gateway::register_api_load_balancing_routes(bp, ws.gateway()->service_registry, ws.config(), admin_guards(ws));
}

void scalability_routes(http::Blueprint& bp, WebServer& ws) {
  const auto& g = ws.gateway();
  gateway::register_api_scalability_routes(bp, g->scalability_manager, g->service_registry, admin_guards(ws));
}

void resilience_routes(http::Blueprint& bp, WebServer& ws) {
  gateway::register_api_resilience_routes(bp, ws.gateway()->resilience_manager, admin_guards(ws));
}

void load_routes(http::Blueprint& bp, WebServer& ws) {
  gateway::register_api_load_routes(bp, ws.gateway()->load_manager, admin_guards(ws));
}

// The two admin routes, and /ws on the application itself.
void protocols_routes(http::Blueprint& bp, WebServer& ws) {
  gateway::register_api_protocols_routes(bp, ws.app(), ws.gateway()->protocol_manager, admin_guards(ws));
}

void notification_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::register_notification_routes(bp, ws.notifications_manager(), admin_guards(ws));
}

void log_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::LogServiceOptions o;
  o.config_file = ws.config().config_file();
  monitoring::register_log_routes(bp, std::move(o), admin_guards(ws));
}

// What a load test may aim at: loopback, the endpoints the gateway knows, the allowed hosts.
monitoring::LoadTestPolicy load_test_policy(WebServer& ws) {
  monitoring::LoadTestPolicy p;
  Json allowed = ws.config().get("performance.load_test.allowed_hosts", Json::array());
  if (allowed.is_array())
    for (const auto& h : allowed)
      if (h.is_string()) p.allowed_hosts.push_back(h.get<std::string>());
  const Json services = ws.static_services();
  for (const auto& [name, entry] : services.items()) {
    const Json& host = json_member(entry, "host");
    const Json& port = json_member(entry, "port");
    if (host.is_string() && port.is_number_integer()) p.endpoints.emplace_back(host.get<std::string>(), port.get<int>());
  }
  if (const auto& g = ws.gateway(); g && g->service_registry)
    if (auto snap = g->service_registry->services())
      for (const auto& [name, service] : snap->services)
        for (const auto& e : service.endpoints) p.endpoints.emplace_back(e.host, e.port);
  return p;
}

void performance_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::PerformanceRoutes r;
  r.runs = ws.benchmark_runs();
  if (const auto& g = ws.gateway()) r.monitor = g->performance_monitor;
  r.load_test_config = [&ws] { return ws.config().get("performance.load_test", Json::object()); };
  r.target_policy = [&ws] { return load_test_policy(ws); };
  monitoring::register_performance_routes(bp, std::move(r), admin_guards(ws));
}

void plugins_routes(http::Blueprint& bp, WebServer& ws) {
  // The plugin manager exists once the application manager has loaded the plugins.
  extensions::register_api_plugins_routes(
      bp, [&ws] { return ws.app_manager() ? ws.app_manager()->plugin_manager() : nullptr; }, admin_guards(ws),
      Logger("web.server"));
  extensions::register_api_plugin_ports_routes(
      bp, [&ws] { return ws.plugin_port_manager(); }, admin_guards(ws));
}

void modules_routes(http::Blueprint& bp, WebServer& ws) {
  extensions::ModulesApiSources sources;
  sources.manager = [&ws] { return ws.app_manager() ? ws.app_manager()->module_manager() : nullptr; };
  sources.runtime = [&ws] { return ws.app_manager() ? ws.app_manager()->module_runtime() : nullptr; };
  sources.config = &ws.config();
  sources.listed_as_required = [&ws](const std::string& name) {
    auto required = ws.app_manager() ? ws.app_manager()->required_components_manager() : nullptr;
    return required && required->is_module_required(name);
  };
  extensions::register_api_modules_routes(bp, std::move(sources), admin_guards(ws), Logger("web.server"));
}

monitoring::MetricsHandlers metrics_handlers(WebServer& ws) {
  return monitoring::MetricsHandlers(ws.gateway()->metrics_collector, ws.clock(), admin_guards(ws));
}

// Metrics, then alert, then trace routes.
void monitoring_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::register_api_monitoring_routes(bp, metrics_handlers(ws), ws.alert_manager(), ws.gateway()->tracer);
}

void metrics_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::register_api_metrics_routes(bp, metrics_handlers(ws));
}

void metrics_legacy_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::register_api_metrics_legacy_routes(bp, metrics_handlers(ws));
}

void tracing_routes(http::Blueprint& bp, WebServer& ws) {
  monitoring::register_api_tracing_routes(bp, ws.gateway()->tracer, admin_guards(ws));
}

void data_security_routes(http::Blueprint& bp, WebServer& ws) {
  security::register_api_data_security_routes(bp, {ws.data_security_manager(), ws.audit_logger()}, admin_guards(ws));
}

void integrity_routes(http::Blueprint& bp, WebServer& ws) {
  security::register_api_integrity_routes(bp, {ws.data_integrity_manager()}, admin_guards(ws));
}

// The mail API: keys through the web server's key store, mail through a new gateway over the
// application's capabilities (the process-wide one before the application manager is set).
void mail_routes(http::Blueprint& bp, WebServer& ws) {
  ops::register_api_mail_routes(
      bp, ops::MailRouteDeps{[&ws] { return ws.api_key_manager(); },
                             [&ws] {
                               AppManager* am = ws.app_manager();
                               return am ? identity::get_mail_gateway(am->capability_registry_slot())
                                         : identity::get_mail_gateway();
                             },
                             [](http::Handler h) { return handle_api_errors(std::move(h)); }});
}

}  // namespace

const std::vector<AreaBlueprint>& area_blueprints() {
  static const std::vector<AreaBlueprint> table = {
      {"platform", "api_setup_v1", "", setup_routes},
      {"platform", "base_v1", "", register_base_routes},
      {"authentication", "auth", "", auth_routes},
      {"authentication", "api_auth", "/api/v1/admin/auth", api_auth_routes},
      {"authentication", "api_users", "/api/v1/admin", users_routes},
      {"authentication", "api_public_auth_v1", "/api/v1/auth", public_auth_routes},
      {"authentication", "api_admin_auth_settings_v1", "/api/v1/admin/auth/settings", auth_settings_routes},
      {"authentication", "api_admin_users_email_v1", "/api/v1/admin/users", users_email_routes},
      {"admin", "admin", "/admin", {}},
      {"admin", "api_admin_v1", "/api/v1/admin", {}},
      {"admin", "api_menu", "/api/v1/admin", {}},
      {"admin", "api_notifications", "/api/v1/admin", {}},
      {"admin", "api_admin_hooks", "/api/v1/admin", {}},
      {"admin", "api_components", "/api/v1/admin", {}},
      {"monitoring", "api_monitoring_v1", "/api/v1/admin/monitoring", monitoring_routes, true},
      {"monitoring", "api_metrics", "/api/v1", metrics_routes},
      {"monitoring", "api_metrics_legacy", "/api", metrics_legacy_routes},
      {"monitoring", "api_tracing", "/api/v1", tracing_routes},
      {"monitoring", "api_logs", "/api/v1/admin", log_routes},
      {"services", "api_routing_v1", "/api/v1/admin", routing_routes, true},
      {"services", "api_services_v1", "/api/v1/admin", services_routes, true},
      {"services", "api_containers_v1", "/api/v1/admin", {}, true},
      {"services", "api_load_balancing_v1", "/api/v1/admin", load_balancing_routes, true},
      {"services", "api_containers_legacy", "/api/admin", {}},
      {"plugins and modules", "api_plugins_v1", "/api/v1/admin", plugins_routes, true},
      {"plugins and modules", "api_modules_v1", "/api/v1/admin", modules_routes, true},
      {"gateway operations", "api_gateway_ops_v1", "/api/v1/admin", {}, true},
      {"gateway operations", "api_mail", "/api/v1/mail", mail_routes},
      {"gateway operations", "api_db", "/api/v1/db", {}},
      {"platform operations", "api_config", "/api/v1/admin", {}},
      {"platform operations", "api_settings", "/api/v1/admin", {}},
      {"platform operations", "api_integrations", "/api/v1/admin", notification_routes},
      {"platform operations", "api_security", "/api/v1/admin", {}},
      {"platform operations", "api_performance", "/api/v1/admin", performance_routes},
      {"platform operations", "api_scalability", "/api/v1/admin", scalability_routes},
      {"platform operations", "api_resilience", "/api/v1/admin", resilience_routes},
      {"platform operations", "api_load", "/api/v1/admin", load_routes},
      {"platform operations", "api_integrity", "/api/v1/admin", integrity_routes},
      {"platform operations", "api_security_protection", "/api/v1/admin", {}},
      {"platform operations", "api_data_security", "/api/v1/admin", data_security_routes},
      {"platform operations", "api_protocols", "/api/v1/admin", protocols_routes},
      {"market and updates", "api_market_v1", "/api/v1/admin", {}, true},
      {"market and updates", "api_updates_v1", "/api/v1/admin", {}},
  };
  return table;
}

ConfigLoader& AppContainer::config() const { return webserver_.config(); }

gateway::model::RoutingUseCases AppContainer::routing_use_cases() const {
  return gateway::model::routing_use_cases(*routing_store(webserver_));
}

const gateway::model::ServicesUseCases& AppContainer::services_use_cases() const {
  std::call_once(services_once_, [this] {
    gateway::model::Providers providers;
    if (const auto& g = webserver_.gateway(); g && g->service_registry) providers = g->service_registry->providers();
    services_ = gateway::model::services_use_cases(std::move(providers));
  });
  return services_;
}

http::Blueprint AppContainer::build(std::string_view name) const {
  for (const auto& a : area_blueprints()) {
    if (a.name != name) continue;
    http::Blueprint bp{std::string(a.name), std::string(a.prefix)};
    if (a.builder) a.builder(bp, webserver_);
    return bp;
  }
  throw std::invalid_argument("unknown blueprint " + std::string(name));
}

}  // namespace qv::host
