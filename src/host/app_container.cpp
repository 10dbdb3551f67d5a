/*
 * Builds the host's HTTP blueprints from one table that gives each its area, name, prefix and
 * builder function. build_area_blueprint finds the row, makes the blueprint and hands it to the
 * builder, which turns the fields of Services into the dependencies the area's routes ask for.
 * Many dependencies are lambdas, so the configuration, the slots and the application manager are
 * read when they are needed, not at registration. Those lambdas share ownership of the slots but
 * refer to the configuration, and in places to Services itself, by reference, so both must outlive
 * the blueprints.
 */
#include "host/app_container.hpp"

#include <stdexcept>

#include "admin/routes/admin_pages.hpp"
#include "admin/routes/api_admin_hooks.hpp"
#include "admin/routes/api_admin_v1.hpp"
#include "admin/routes/api_components.hpp"
#include "admin/routes/api_config.hpp"
#include "admin/routes/api_menu.hpp"
#include "admin/list_admin_notifications_use_case.hpp"
#include "admin/routes/api_notifications.hpp"
#include "admin/routes/api_settings.hpp"
#include "admin/settings_manager.hpp"
#include "db/audit_logger.hpp"
#include "host/routes/api_setup_v1.hpp"
#include "admin/routes/api_openapi.hpp"
#include "host/openapi_host.hpp"
#include "host/routes/base_v1.hpp"
#include "host/setup_token.hpp"
#include "containers/routes/api_containers_v1.hpp"
#include "containers/routes/api_services_v1.hpp"
#include "gateway/routes/api_load.hpp"
#include "gateway/routes/api_load_balancing_v1.hpp"
#include "gateway/routes/api_protocols.hpp"
#include "gateway/routes/api_resilience.hpp"
#include "gateway/routes/api_routing_v1.hpp"
#include "gateway/routes/api_scalability.hpp"
#include "gateway/routes/api_services_v1.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "host/gateway_managers.hpp"
#include "host/service_directory_adapter.hpp"
#include "kernel/json.hpp"
#include "ops/api_key_manager.hpp"
#include "ops/routes/api_automation.hpp"
#include "ops/routes/api_db.hpp"
#include "ops/routes/api_db_studio_v1.hpp"
#include "ops/routes/api_gateway_ops.hpp"
#include "ops/routes/api_mail.hpp"
#include "ops/routes/api_service_databases_v1.hpp"
#include "ops/services_catalog.hpp"
#include "gateway/routing/routing_store.hpp"
#include "extensions/plugin_manager.hpp"
#include "extensions/routes/api_plugin_ports_v1.hpp"
#include "extensions/routes/api_modules_v1.hpp"
#include "extensions/routes/api_plugins_v1.hpp"
#include "host/required_components_manager.hpp"
#include "host/api_versioning.hpp"
#include "host/app_manager.hpp"
#include "host/composition.hpp"
#include "kernel/config_loader.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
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
#include "kernel/files_gateway.hpp"
#include "host/updates_host.hpp"
#include "market/market_catalog.hpp"
#include "market/market_security.hpp"
#include "market/release_security.hpp"
#include "market/routes/api_market_v1.hpp"
#include "market/routes/api_updates_v1.hpp"
#include "market/update_checks.hpp"
#include "market/update_job_manager.hpp"
#include "market/updates_config.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/alert_manager.hpp"
#include "monitoring/routes/api_integrations.hpp"
#include "monitoring/routes/api_logs.hpp"
#include "monitoring/routes/api_metrics.hpp"
#include "monitoring/routes/api_metrics_legacy.hpp"
#include "monitoring/routes/api_monitoring_v1.hpp"
#include "monitoring/routes/api_performance.hpp"
#include "monitoring/routes/api_tracing.hpp"
#include "monitoring/routes/metrics_handlers.hpp"
#include "security/routes/api_data_security.hpp"
#include "security/routes/api_integrations.hpp"
#include "security/routes/api_integrity.hpp"
#include "security/routes/api_security.hpp"
#include "security/routes/api_security_protection.hpp"

namespace qv::host {

namespace {

using identity::admin_only;
using identity::csrf_protect;
using identity::handle_api_errors;
using identity::login_required;

// Only a boolean true counts as completed: a missing key, the string "true" or the number 1 all
// lead to ensure(). The routes get the token object in either case and share its ownership.
void setup_routes(http::Blueprint& bp, const Services& s) {
  auto token = std::make_shared<SetupToken>(s.config);
  Json done = s.config.get("app.setup_completed", false);
  if (!(done.is_boolean() && done.get<bool>())) token->ensure();
  register_setup_routes(bp, s.config, SetupRoutesOptions{.token = token});
}

// The database calls are wrapped in lambdas, so this builder does not make them itself; the slots
// are asked at the moment a route needs the database.
void base_routes(http::Blueprint& bp, const Services& s) {
  register_base_routes(bp, BaseRouteDeps{&s.config, [slots = s.slots] { slots->ensure_db(); },
                                         [slots = s.slots] { return slots->db_manager(); }, s.base_ports});
  // The documentation pages and the OpenAPI routes come after the base routes.
  admin::openapi::register_openapi_routes(
      bp, admin::openapi::OpenApiRouteDeps{s.openapi_generator, [&config = s.config] { return config.get_all(); },
                                           [&s] { return api_explorer_readiness_report(s); }});
}

void auth_routes(http::Blueprint& bp, const Services& s) {
  // The getter goes to the configuration on every call and passes the caller's default along, so
  // an edited setting is seen without registering the routes again.
  identity::register_auth_routes(
      bp, identity::AuthPageHost{s.auth_service, [slots = s.slots] { slots->ensure_db(); },
                                 [&config = s.config](std::string_view key, const Json& def) {
                                   return config.get(key, def);
                                 },
                                 nullptr});
}

void api_auth_routes(http::Blueprint& bp, const Services& s) {
  identity::register_api_auth_routes(bp, identity::AuthApiHost{s.auth_service, s.mfa_manager, s.unified_auth_manager});
}

// The letters of the public accounts over a mail gateway of the application's capabilities
// (which finds a provider registered later too); none before the application manager is set.
identity::PublicAccountLettersSource public_account_letters(std::shared_ptr<HostSlots> slots) {
  // The application manager is looked up when the letters are asked for, not when this source is
  // made, because the slot may still be empty while routes are being registered.
  return [slots](std::shared_ptr<identity::AuthSettingsRepository> settings)
             -> std::shared_ptr<identity::PublicAccountLetters> {
    AppManager* am = slots->app_manager();
    if (!am) return nullptr;
    return identity::mail_account_letters(identity::get_mail_gateway(am->capability_registry_slot()),
                                          std::move(settings));
  };
}

// The public accounts' service; each lookup first completes its one-time mail wiring.
std::function<std::shared_ptr<identity::PublicAuthService>()> wired_public_auth_service(const Services& s) {
  // A null service is returned as null, with no wiring attempted. Wiring waits for a lookup
  // because public_account_letters has nothing to give until the application manager is in its
  // slot.
  return [service = s.public_auth_service, slots = s.slots] {
    if (service) service->wire_mail_gateway(public_account_letters(slots));
    return service;
  };
}

void public_auth_routes(http::Blueprint& bp, const Services& s) {
  // These routes take two wrappers of their own in place of admin_guards: one demands the JWT
  // audience "public", the other is the API error wrapper that admin_guards uses too.
  identity::register_public_auth_routes(
      bp, identity::PublicAuthRouteDeps{
              wired_public_auth_service(s),
              [](http::Handler h) { return identity::require_jwt_audience("public", std::move(h)); },
              [](http::Handler h) { return handle_api_errors(std::move(h)); }});
}

// The four services are created for this blueprint, and three of them run on the host's clock.
// Without a public auth service the lockout service gets null settings, but the user routes are
// still registered.
void users_routes(http::Blueprint& bp, const Services& s) {
  const auto& public_auth = s.public_auth_service;
  identity::register_api_users_routes(
      bp, identity::UsersApiDeps{
              std::make_shared<identity::UserService>(),
              std::make_shared<identity::UserManagementService>(s.clock),
              std::make_shared<identity::ManageRolesUseCase>(nullptr, s.clock),
              std::make_shared<identity::LockoutService>(public_auth ? public_auth->settings() : nullptr, nullptr,
                                                         s.clock)});
}

// With no public auth service nothing is registered: the blueprint still exists under its prefix
// but has no routes.
void auth_settings_routes(http::Blueprint& bp, const Services& s) {
  if (const auto& public_auth = s.public_auth_service)
    identity::register_admin_auth_settings_routes(bp, public_auth->settings());
}

// Uses the same lookup as public_auth_routes, so whichever of the two route groups asks for the
// service first sets off the mail wiring for both.
void users_email_routes(http::Blueprint& bp, const Services& s) {
  identity::register_admin_users_email_routes(bp, wired_public_auth_service(s));
}

// Whether a session map grants a market permission: administrators always, others by the role
// map of their role type (the admin market page asks the same).
bool market_permission(const Json& session, const std::string& permission) {
  return market::has_market_permission(session, permission);
}

// The admin pages; the mail readiness through a gateway over the application's capabilities
// (the process-wide one, which reports unavailable, before the application manager is set).
void admin_pages(http::Blueprint& bp, const Services& s) {
  admin::AdminPagesDeps deps;
  deps.hooks = s.admin_hook_manager;
  deps.pages = s.page_manager;
  deps.config = &s.config;
  // The session is taken from the request being served, so no user's rights are kept in deps
  // between requests.
  deps.market_permission = [](http::RequestContext& ctx, const std::string& permission) {
    return market_permission(ctx.session().data(), permission);
  };
  // The gateway is fetched anew for each readiness check. The answer can therefore move from the
  // process-wide gateway to the application's own once the manager is set, without a new
  // registration.
  deps.mail_readiness = [slots = s.slots] {
    AppManager* am = slots->app_manager();
    auto gateway = am ? identity::get_mail_gateway(am->capability_registry_slot()) : identity::get_mail_gateway();
    return gateway->is_ready();
  };
  admin::register_admin_pages(bp, std::move(deps));
}

// version_required runs once, when a handler is wrapped, while the version is worked out per
// request. "/api/v1/x" passes if v1 is supported; if v2 is supported as well, "/api/v2/x" gets the
// 400 answer.
http::Guard version_v1(const Services& s) {
  return [v = s.api_versioning](http::Handler h) { return v->version_required({"v1"}, std::move(h)); };
}

// The admin panel's routes over the admin registries.
void admin_v1_routes(http::Blueprint& bp, const Services& s) {
  admin::register_admin_v1_routes(
      bp, admin::AdminV1Deps{s.menu_manager, version_v1(s), s.page_manager, s.component_manager});
}

// Menu edits are "security" events of the web server's audit logger.
void menu_routes(http::Blueprint& bp, const Services& s) {
  // Without an audit logger this function stays empty and is handed on that way; the menu routes
  // are registered in both cases.
  std::function<void(const admin::MenuAuditEvent&)> audit;
  if (s.audit_logger)
    audit = [logger = s.audit_logger](const admin::MenuAuditEvent& e) {
      db::AuditEvent event;
      // Event type, resource and severity are fixed for menu edits, the rest comes from the menu
      // event. The two event types are separate, so a field added to the menu event reaches the
      // log only if it is copied here.
      event.event_type = db::AuditEventType::security;
      event.action = e.action;
      event.result = e.result;
      event.user_id = e.user_id;
      event.username = e.username;
      event.ip_address = e.ip_address;
      event.resource_type = "admin_menu";
      event.resource_id = "menu";
      event.severity = db::AuditSeverity::medium;
      event.details = e.details;
      event.metadata = e.metadata;
      logger->log_event(event);
    };
  admin::register_menu_routes(bp, admin::MenuRouteDeps{s.menu_manager, version_v1(s), std::move(audit)});
}

void admin_hooks_routes(http::Blueprint& bp, const Services& s) {
  admin::register_admin_hooks_routes(bp, admin::HooksRouteDeps{s.admin_hook_manager});
}

void components_routes(http::Blueprint& bp, const Services& s) {
  admin::register_components_routes(bp, admin::ComponentsRouteDeps{s.component_manager});
}

// The rule store of the application, made on first use; routing reloads replace the slots'
// static services and error pages.
std::shared_ptr<gateway::RoutingStore> routing_store(const Services& s) {
  // Called by routing_routes, gateway_ops_routes and AppContainer::routing_use_cases. Each passes
  // the same kind of hooks, so it does not matter which of them asks for the store first. s.app
  // must be set, and the rebuild hook keeps a reference to the Services object given here, which
  // has to live as long as the hook.
  gateway::RoutingHostHooks hooks;
  hooks.set_routing_views = [slots = s.slots](Json ss, Json ep) { slots->set_routing_views(std::move(ss), std::move(ep)); };
  hooks.rebuild_openapi = [&s] { trigger_openapi_rebuild(&s); };
  return gateway::RoutingStore::of(*s.app, s.config, std::move(hooks));
}

// The web host's guards for the admin route builders of the areas.
http::RouteGuards admin_guards(const Services& s) {
  // The guards are given by position: login, version, error wrapper, CSRF, admin. The order has to
  // match the members of RouteGuards, since no names are written out here.
  return http::RouteGuards{
      login_required,
      [v = s.api_versioning](http::Handler h) { return v->version_required({"v1"}, std::move(h)); },
      [](http::Handler h) { return handle_api_errors(std::move(h)); },
      csrf_protect,
      admin_only};
}

// The configuration history and file routes over the web server's `config_history`.
void config_routes(http::Blueprint& bp, const Services& s) {
  // The path of the configuration file is asked for on each call, in contrast to log_routes, which
  // reads it once at registration.
  admin::register_config_routes(
      bp,
      admin::ConfigRouteDeps{s.config_history, [&config = s.config] { return config.config_file(); },
                             [slots = s.slots] { slots->ensure_db(); }},
      admin_guards(s));
}

// Registering these routes also obtains the rule store, so the store exists from this point on
// even if no routing request ever comes.
void routing_routes(http::Blueprint& bp, const Services& s) {
  gateway::register_api_routing_routes(bp, routing_store(s), admin_guards(s));
}

// The catalog routes; the service operations, information and database routes of the
// containers area follow them here.
void services_routes(http::Blueprint& bp, const Services& s) {
  // Needs s.gateway to be set, since the registry, metrics and container lifecycle are all read
  // through it.
  const auto& g = s.gateway;
  gateway::CatalogRouteDeps deps;
  deps.registry = g->service_registry;
  deps.metrics = g->metrics_collector;
  // Both lists are rebuilt from the whole configuration map on each call, so a changed service
  // entry shows up without a restart.
  deps.services_catalog = [&config = s.config] { return ops::build_services_catalog(config.get_all()); };
  deps.configured_services = [&config = s.config] { return ops::build_configured_services_list(config.get_all()); };
  gateway::register_catalog_routes(bp, std::move(deps), admin_guards(s));
  // One directory adapter is made here and used by the operation, information and database routes
  // alike. The variable shares its name with the namespace ops; "ops::" further down still means
  // the namespace, because name lookup before "::" ignores variables.
  containers::ServiceOpsDeps ops{g->container_lifecycle, make_service_directory(g->service_registry, g->metrics_collector)};
  containers::register_operations_routes(bp, ops, admin_guards(s));
  containers::register_info_routes(bp, ops, admin_guards(s));
  ops::ServiceDatabaseRouteDeps databases{[slots = s.slots] { return slots->db_manager(); },
                                          [&config = s.config] { return config.get_all(); }, ops.directory, nullptr};
  ops::register_database_routes(bp, std::move(databases), admin_guards(s));
}

void containers_routes(http::Blueprint& bp, const Services& s) {
  containers::register_api_containers_routes(bp, {}, admin_guards(s));
}

// The guards handed over include the v1 check. A path such as "/api/admin/x" has "admin" where a
// version would stand, so for this prefix the version comes from the Accept or X-API-Version
// header, or else from the default.
void containers_legacy_routes(http::Blueprint& bp, const Services& s) {
  containers::register_api_containers_legacy_routes(bp, {}, admin_guards(s));
}

void load_balancing_routes(http::Blueprint& bp, const Services& s) {
  gateway::register_api_load_balancing_routes(bp, s.gateway->service_registry, s.config, admin_guards(s));
}

// Works on the same service registry as the catalog and load-balancing routes, so a change made to
// the registry through one group is visible to the others.
void scalability_routes(http::Blueprint& bp, const Services& s) {
  const auto& g = s.gateway;
  gateway::register_api_scalability_routes(bp, g->scalability_manager, g->service_registry, admin_guards(s));
}

void resilience_routes(http::Blueprint& bp, const Services& s) {
  gateway::register_api_resilience_routes(bp, s.gateway->resilience_manager, admin_guards(s));
}

void load_routes(http::Blueprint& bp, const Services& s) {
  gateway::register_api_load_routes(bp, s.gateway->load_manager, admin_guards(s));
}

// The two admin routes, and /ws on the application itself.
void protocols_routes(http::Blueprint& bp, const Services& s) {
  // The application is passed beside the blueprint because "/ws" lies outside the "/api/v1/admin"
  // prefix; s.app must therefore be set before this builder runs.
  gateway::register_api_protocols_routes(bp, *s.app, s.gateway->protocol_manager, admin_guards(s));
}

// The notification routes, then the backups, integrations and the system health summary (mail
// and file storage readiness through the application's capabilities, the process-wide gateways
// before the application manager is set).
void notification_routes(http::Blueprint& bp, const Services& s) {
  // Fills the blueprint "api_integrations". The similarly named notifications_routes is a
  // different builder and fills "api_notifications".
  monitoring::register_notification_routes(bp, s.notifications_manager, admin_guards(s));
  security::IntegrationsRoutesDeps deps{s.backup_manager, s.integrations_manager, nullptr, nullptr};
  // The state is returned as a std::string, so the caller owns the text and does not depend on the
  // gateway, which is released when the lambda ends.
  deps.mail_readiness = [slots = s.slots] {
    AppManager* am = slots->app_manager();
    auto mail = am ? identity::get_mail_gateway(am->capability_registry_slot()) : identity::get_mail_gateway();
    return std::string(sdk::to_text(mail->is_ready()));
  };
  deps.files_readiness = [slots = s.slots] {
    AppManager* am = slots->app_manager();
    auto files = am ? get_files_gateway(am->capability_registry_slot()) : get_files_gateway();
    return std::string(to_text(files->is_ready()));
  };
  security::register_api_integrations_routes(bp, std::move(deps), admin_guards(s));
}

void log_routes(http::Blueprint& bp, const Services& s) {
  monitoring::LogServiceOptions o;
  // Read once at registration: a configuration path that changes later does not reach the log
  // routes.
  o.config_file = s.config.config_file();
  monitoring::register_log_routes(bp, std::move(o), admin_guards(s));
}

// What a load test may aim at: loopback, the endpoints the gateway knows, the allowed hosts.
monitoring::LoadTestPolicy load_test_policy(const ConfigLoader& config, const HostSlots& slots,
                                            const std::shared_ptr<gateway::ServiceRegistry>& registry) {
  monitoring::LoadTestPolicy p;
  // Entries that are not strings are skipped, and a value that is not an array adds no hosts at
  // all.
  Json allowed = config.get("performance.load_test.allowed_hosts", Json::array());
  if (allowed.is_array())
    for (const auto& h : allowed)
      if (h.is_string()) p.allowed_hosts.push_back(h.get<std::string>());
  // Held in a named variable because items() refers to the object it walks over, and host and port
  // below are references into it; they must not outlive the JSON they point to.
  const Json services = slots.static_services();
  for (const auto& [name, entry] : services.items()) {
    const Json& host = json_member(entry, "host");
    const Json& port = json_member(entry, "port");
    // An entry {"host": "db1", "port": 8080} adds the pair ("db1", 8080). With "port": "8080" the
    // entry is skipped, because the port is then a string and not an integer.
    if (!host.is_string() || !port.is_number_integer()) continue;
    if (const auto n = json_int(port)) p.endpoints.emplace_back(host.get<std::string>(), *n);
  }
  // Registry endpoints are appended after the static ones with no check for duplicates, so an
  // endpoint known to both is listed twice. A null registry or a null snapshot adds nothing.
  if (registry)
    if (auto snap = registry->services())
      for (const auto& [name, service] : snap->services)
        for (const auto& e : service.endpoints) p.endpoints.emplace_back(e.host, e.port);
  return p;
}

// Works without a gateway too: the monitor is then left unset and the policy gets a null registry,
// while the routes are registered all the same.
void performance_routes(http::Blueprint& bp, const Services& s) {
  monitoring::PerformanceRoutes r;
  r.runs = s.benchmark_runs;
  if (const auto& g = s.gateway) r.monitor = g->performance_monitor;
  r.load_test_config = [&config = s.config] { return config.get("performance.load_test", Json::object()); };
  // The policy is worked out again on each call, so allowed hosts added to the configuration and
  // endpoints registered later count for the next one. The registry pointer itself is fixed here,
  // at registration.
  r.target_policy = [&config = s.config, slots = s.slots,
                     registry = s.gateway ? s.gateway->service_registry : nullptr] {
    return load_test_policy(config, *slots, registry);
  };
  monitoring::register_performance_routes(bp, std::move(r), admin_guards(s));
}

void plugins_routes(http::Blueprint& bp, const Services& s) {
  // The plugin manager exists once the application manager has loaded the plugins.
  extensions::register_api_plugins_routes(
      bp,
      [slots = s.slots] {
        // Until the application manager is set the routes receive a null plugin manager, so code
        // using this source has to allow for null.
        AppManager* am = slots->app_manager();
        return am ? am->plugin_manager() : nullptr;
      },
      admin_guards(s), Logger("web.server"));
  // The port manager is captured as it is at registration, with no slot lookup; a different one
  // put into Services afterwards is not picked up.
  extensions::register_api_plugin_ports_routes(
      bp, [ports = s.plugin_port_manager] { return ports; }, admin_guards(s));
}

void modules_routes(http::Blueprint& bp, const Services& s) {
  extensions::ModulesApiSources sources;
  // The module manager and the runtime are looked up separately on each call, and either may be
  // null, as when the application manager is not yet set.
  sources.manager = [slots = s.slots] {
    AppManager* am = slots->app_manager();
    return am ? am->module_manager() : nullptr;
  };
  sources.runtime = [slots = s.slots] {
    AppManager* am = slots->app_manager();
    return am ? am->module_runtime() : nullptr;
  };
  sources.config = &s.config;
  // Answers false while there is no application manager or no required-components manager, so "not
  // required" can also mean that the requirement is not known yet.
  sources.listed_as_required = [slots = s.slots](const std::string& name) {
    AppManager* am = slots->app_manager();
    auto required = am ? am->required_components_manager() : nullptr;
    return required && required->is_module_required(name);
  };
  extensions::register_api_modules_routes(bp, std::move(sources), admin_guards(s), Logger("web.server"));
}

// Three builders call this, and each gets its own handlers object over the same collector and
// clock. The routes under "/api/v1/admin/monitoring", "/api/v1" and "/api" therefore draw on the
// same metrics. Needs s.gateway to be set.
monitoring::MetricsHandlers metrics_handlers(const Services& s) {
  return monitoring::MetricsHandlers(s.gateway->metrics_collector, s.clock, admin_guards(s));
}

// Metrics, then alert, then trace routes.
void monitoring_routes(http::Blueprint& bp, const Services& s) {
  monitoring::register_api_monitoring_routes(bp, metrics_handlers(s), s.alert_manager, s.gateway->tracer);
}

void metrics_routes(http::Blueprint& bp, const Services& s) {
  monitoring::register_api_metrics_routes(bp, metrics_handlers(s));
}

void metrics_legacy_routes(http::Blueprint& bp, const Services& s) {
  monitoring::register_api_metrics_legacy_routes(bp, metrics_handlers(s));
}

// Hands over the same tracer as monitoring_routes does, so the trace routes under both prefixes
// look at the same traces.
void tracing_routes(http::Blueprint& bp, const Services& s) {
  monitoring::register_api_tracing_routes(bp, s.gateway->tracer, admin_guards(s));
}

void data_security_routes(http::Blueprint& bp, const Services& s) {
  security::register_api_data_security_routes(bp, {s.data_security_manager, s.audit_logger}, admin_guards(s));
}

// The security manager is a field of Services itself, so this builder needs no gateway, unlike the
// protection manager used in the next one.
void security_routes(http::Blueprint& bp, const Services& s) {
  security::register_api_security_routes(bp, s.security_manager, admin_guards(s));
}

// Without a gateway the routes are still registered, with a null manager; auth_settings_routes
// handles its missing service the other way and registers nothing.
void security_protection_routes(http::Blueprint& bp, const Services& s) {
  security::register_api_security_protection_routes(
      bp, s.gateway ? s.gateway->security_protection_manager : nullptr, admin_guards(s));
}

void integrity_routes(http::Blueprint& bp, const Services& s) {
  security::register_api_integrity_routes(bp, {s.data_integrity_manager}, admin_guards(s));
}

// The mail API: keys through the slots' key store, mail through a new gateway over the
// application's capabilities (the process-wide one before the application manager is set).
void mail_routes(http::Blueprint& bp, const Services& s) {
  // Callers of this API are identified by keys, so the routes get a key source and the error
  // wrapper in place of admin_guards with its login and CSRF checks.
  ops::register_api_mail_routes(
      bp, ops::MailRouteDeps{[slots = s.slots] { return slots->api_key_manager(); },
                             [slots = s.slots] {
                               AppManager* am = slots->app_manager();
                               return am ? identity::get_mail_gateway(am->capability_registry_slot())
                                         : identity::get_mail_gateway();
                             },
                             [](http::Handler h) { return handle_api_errors(std::move(h)); }});
}

// The external data API: keys through the slots' key store, the query service built on first
// use from the `database` section of the live configuration, the web server's audit logger.
void db_api_routes(http::Blueprint& bp, const Services& s) {
  // As in mail_routes, a key source and the error wrapper take the place of admin_guards. A
  // missing `database` section is passed on as an empty object, so the reader gets an object to
  // look into even then.
  ops::DbApiRouteDeps deps;
  deps.api_keys = [slots = s.slots] { return slots->api_key_manager(); };
  deps.database_section = [&config = s.config] { return config.get("database", Json::object()); };
  deps.audit_logger = s.audit_logger;
  deps.handle_api_errors = [](http::Handler h) { return handle_api_errors(std::move(h)); };
  ops::register_api_db_routes(bp, std::move(deps));
}

// The gateway-operations admin routes: the automation routes, the Database Studio nested at
// /db (reading the database manager and the `database` section of the live configuration per
// request), then the health and catalog routes.
void gateway_ops_routes(http::Blueprint& bp, const Services& s) {
  ops::AutomationRouteDeps automation;
  // The slot hands out a more general key store type, while the automation routes need the
  // concrete ops::APIKeyManager. The cast gives null for an empty slot or another implementation.
  automation.api_keys = [slots = s.slots] { return std::dynamic_pointer_cast<ops::APIKeyManager>(slots->api_key_manager()); };
  automation.webhooks = s.webhook_manager;
  automation.cicd = s.cicd_integration;
  automation.entities = [](const std::string& scope, const std::optional<std::string>& service) {
    return ops::list_entities_for_admin(scope, service);
  };
  ops::register_api_automation_routes(bp, std::move(automation), admin_guards(s));

  ops::DbStudioRouteDeps deps{[slots = s.slots] { return slots->db_manager(); },
                              [&config = s.config] { return config.get("database", Json::object()); }};
  bp.register_blueprint(ops::make_db_studio_blueprint(std::move(deps), admin_guards(s)));

  ops::GatewayOpsHealthUseCase::Sources health;
  health.routing = [&config = s.config] { return config.get("routing", Json::object()); };
  // routing_store(s) runs in the capture, once at registration, but router().size() runs on each
  // call, so the rule count follows later reloads.
  health.router_rules = [store = routing_store(s)] { return store->router().size(); };
  // A plain flag, settled here: a service registry that appears after registration does not turn
  // it to true.
  health.service_registry = s.gateway && s.gateway->service_registry != nullptr;
  // Both use cases are held as shared pointers to const, so handlers can share one instance that
  // they cannot replace or change through the pointer.
  ops::register_api_gateway_ops_routes(
      bp,
      {std::make_shared<const ops::GatewayOpsHealthUseCase>(std::move(health)),
       std::make_shared<const ops::GetServicesCatalogUseCase>([&config = s.config] { return config.get_all(); })},
      admin_guards(s));
}

// The system and web settings; the public keys from the slots' key store, the change event
// through the web server's audit logger.
void settings_routes(http::Blueprint& bp, const Services& s) {
  admin::SettingsRouteDeps deps;
  deps.settings = s.settings_manager;
  deps.config = &s.config;
  deps.public_keys = [slots = s.slots] {
    Json keys = Json::array();
    auto manager = std::dynamic_pointer_cast<ops::APIKeyManager>(slots->api_key_manager());
    // An empty slot or a key store of another type yields an empty array, which reads the same as
    // having no public keys.
    if (!manager) return keys;
    Json all = manager->get_api_keys();
    // Of keys typed "public", "admin" and one with no type, just the first is returned: a missing
    // key_type counts as "" and does not match. Entries can be moved out because `all` is a local
    // value that is dropped on return.
    if (all.contains("keys") && all["keys"].is_array())
      for (auto& k : all["keys"])
        if (k.value("key_type", "") == "public") keys.push_back(std::move(k));
    return keys;
  };
  // The lambda shares ownership of the audit logger, which keeps the raw pointer valid during the
  // call. The pointer is passed on as it is, null included, when the host has no logger.
  deps.config_change = [logger = s.audit_logger](std::optional<int64_t> user, const std::string& description,
                                                 const Json& details) {
    db::log_config_change(logger.get(), user, description, details);
  };
  admin::register_api_settings_routes(bp, std::move(deps), admin_guards(s));
}

// The bell: alerts, the API Explorer's kept report, the updates' readiness (while the host has
// one) and the mail provider through the application's capabilities.
void notifications_routes(http::Blueprint& bp, const Services& s) {
  admin::NotificationSources sources;
  // With no alert manager the source is left unset instead of returning an empty list, so its
  // reader must test it before calling.
  if (s.alert_manager) sources.active_alerts = [alerts = s.alert_manager] { return alerts->get_active_alerts(); };
  sources.api_explorer_readiness = [&s] { return api_explorer_readiness_report(s); };
  sources.updates_readiness = [&s]() -> Json {
    // The check is made on each call through the reference to Services, so a readiness function
    // set after registration is found. Until then the source throws, which keeps "no answer" apart
    // from a real readiness report.
    if (!s.updates_readiness) throw std::runtime_error("updates readiness unavailable");
    return s.updates_readiness();
  };
  sources.mail_readiness = [slots = s.slots] {
    AppManager* am = slots->app_manager();
    auto mail = am ? identity::get_mail_gateway(am->capability_registry_slot()) : identity::get_mail_gateway();
    return std::string(sdk::to_text(mail->is_ready()));
  };
  admin::register_api_notifications_routes(
      bp, std::make_shared<const admin::ListAdminNotificationsUseCase>(std::move(sources)), admin_guards(s));
}

// The market routes: the update check and readiness over the host's sources, the web server's
// one job manager and one catalogue, its clock, audit logger and metrics collector.
void market_routes(http::Blueprint& bp, const Services& s) {
  // Collected once, at registration, and copied into the check and origin lambdas below;
  // updates_routes instead collects the sources anew for each call.
  const market::UpdateCheckSources sources = update_check_sources(s);
  auto updates_config = [&config = s.config] { return market::resolved_updates_config(&config); };
  auto check = [sources](const std::string& channel) { return market::CheckUpdatesUseCase(sources).execute(channel); };
  // Asks the slot on each use and gives null when there is no slot. updates_routes reads the same
  // slot, so a job started through one route group can be found through the other.
  auto jobs = [slot = s.update_jobs] { return slot ? slot->get() : nullptr; };
  // A raw pointer without ownership, meant for the catalogue: the gateway's collector has to
  // outlive the catalogue that receives it. It is null when there is no gateway.
  monitoring::MetricsCollector* metrics = s.gateway ? s.gateway->metrics_collector.get() : nullptr;

  market::MarketCatalogEnv env;
  env.check_updates = check;
  // Reports where a check would look and from which core version, without calling execute(), so
  // asking for the origin does not run the check itself.
  env.check_origin = [sources] {
    const market::CheckUpdatesUseCase origin(sources);
    return Json{{"registry_url", origin.registry_url()}, {"current_core_version", origin.current_core_version()}};
  };
  env.updates_config = updates_config;
  env.job_manager = jobs;
  env.clock = s.clock;
  env.metrics = metrics;

  market::MarketRouteDeps deps;
  deps.updates_config = updates_config;
  deps.check = check;
  deps.release_policy = [&config = s.config](const Json& entry) {
    // Entries are judged for the fixed operation "install" here, while updates_routes passes on
    // the operation its caller names. Of the result, only the flag and the error text go further.
    market::ReleaseSecurityResult r = market::_validate_security_policy(&config, entry, "install");
    return std::make_pair(r.ok, r.error);
  };
  deps.updates_readiness = [&s] { return updates_readiness_report(s); };
  deps.jobs = jobs;
  // env is moved away here, so its fields have to be filled before this line. The check, job and
  // configuration lambdas were copied into it, which leaves deps with its own working copies.
  deps.catalog = std::make_shared<market::MarketCatalog>(std::move(env));
  deps.clock = s.clock;
  deps.audit_logger = s.audit_logger;
  if (s.gateway) deps.metrics = s.gateway->metrics_collector;
  market::register_api_market_routes(bp, std::move(deps), admin_guards(s));
}

// The updates admin routes: the check over the live configuration and the application's
// managers, the release policy and readiness of the updates, the web server's one job manager.
void updates_routes(http::Blueprint& bp, const Services& s) {
  market::UpdatesRouteDeps deps;
  deps.updates_config = [&config = s.config] { return market::resolved_updates_config(&config); };
  // This and the next two lambdas build a short-lived use case over newly collected sources on
  // each call, so nothing collected for one check is reused in the next.
  deps.registry_url = [&s] { return market::CheckUpdatesUseCase(update_check_sources(s)).registry_url(); };
  deps.current_core_version = [&s] { return market::CheckUpdatesUseCase(update_check_sources(s)).current_core_version(); };
  deps.check = [&s](const std::string& channel) { return market::CheckUpdatesUseCase(update_check_sources(s)).execute(channel); };
  deps.release_policy = [&config = s.config](const Json& entry, const std::string& operation) {
    auto r = market::_validate_security_policy(&config, entry, operation);
    return std::pair<bool, std::string>(r.ok, r.error);
  };
  // The same report the market routes use, made on request from the current Services object.
  deps.readiness = [&s] { return updates_readiness_report(s); };
  deps.jobs = [slot = s.update_jobs] { return slot ? slot->get() : nullptr; };
  http::RouteGuards guards = admin_guards(s);
  market::register_api_updates_routes(bp, std::move(deps), guards);
}

}  // namespace

// A new blueprint needs a row here. Names have to be unique, because the lookup stops at the first
// match, while prefixes may repeat, as "/api/v1/admin" does. Rows that share a prefix must not
// claim the same path and method.
const std::vector<AreaBlueprint>& area_blueprints() {
  // A function-local static is built on the first call, under the language's guarantee against
  // concurrent initialisation, and lives until the program ends, so callers may keep the
  // reference.
  static const std::vector<AreaBlueprint> table = {
      {"platform", "api_setup_v1", "", setup_routes},
      {"platform", "base_v1", "", base_routes},
      {"authentication", "auth", "", auth_routes},
      {"authentication", "api_auth", "/api/v1/admin/auth", api_auth_routes},
      {"authentication", "api_users", "/api/v1/admin", users_routes},
      {"authentication", "api_public_auth_v1", "/api/v1/auth", public_auth_routes},
      {"authentication", "api_admin_auth_settings_v1", "/api/v1/admin/auth/settings", auth_settings_routes},
      {"authentication", "api_admin_users_email_v1", "/api/v1/admin/users", users_email_routes},
      {"admin", "admin", "/admin", admin_pages},
      {"admin", "api_admin_v1", "/api/v1/admin", admin_v1_routes},
      {"admin", "api_menu", "/api/v1/admin", menu_routes},
      {"admin", "api_notifications", "/api/v1/admin", notifications_routes},
      {"admin", "api_admin_hooks", "/api/v1/admin", admin_hooks_routes},
      {"admin", "api_components", "/api/v1/admin", components_routes},
      {"monitoring", "api_monitoring_v1", "/api/v1/admin/monitoring", monitoring_routes, true},
      {"monitoring", "api_metrics", "/api/v1", metrics_routes},
      {"monitoring", "api_metrics_legacy", "/api", metrics_legacy_routes},
      {"monitoring", "api_tracing", "/api/v1", tracing_routes},
      {"monitoring", "api_logs", "/api/v1/admin", log_routes},
      {"services", "api_routing_v1", "/api/v1/admin", routing_routes, true},
      {"services", "api_services_v1", "/api/v1/admin", services_routes, true},
      {"services", "api_containers_v1", "/api/v1/admin", containers_routes, true},
      {"services", "api_load_balancing_v1", "/api/v1/admin", load_balancing_routes, true},
      {"services", "api_containers_legacy", "/api/admin", containers_legacy_routes},
      {"plugins and modules", "api_plugins_v1", "/api/v1/admin", plugins_routes, true},
      {"plugins and modules", "api_modules_v1", "/api/v1/admin", modules_routes, true},
      {"gateway operations", "api_gateway_ops_v1", "/api/v1/admin", gateway_ops_routes, true},
      {"gateway operations", "api_mail", "/api/v1/mail", mail_routes},
      {"gateway operations", "api_db", "/api/v1/db", db_api_routes},
      {"platform operations", "api_config", "/api/v1/admin", config_routes},
      {"platform operations", "api_settings", "/api/v1/admin", settings_routes},
      {"platform operations", "api_integrations", "/api/v1/admin", notification_routes},
      {"platform operations", "api_security", "/api/v1/admin", security_routes},
      {"platform operations", "api_performance", "/api/v1/admin", performance_routes},
      {"platform operations", "api_scalability", "/api/v1/admin", scalability_routes},
      {"platform operations", "api_resilience", "/api/v1/admin", resilience_routes},
      {"platform operations", "api_load", "/api/v1/admin", load_routes},
      {"platform operations", "api_integrity", "/api/v1/admin", integrity_routes},
      {"platform operations", "api_security_protection", "/api/v1/admin", security_protection_routes},
      {"platform operations", "api_data_security", "/api/v1/admin", data_security_routes},
      {"platform operations", "api_protocols", "/api/v1/admin", protocols_routes},
      {"market and updates", "api_market_v1", "/api/v1/admin", market_routes, true},
      {"market and updates", "api_updates_v1", "/api/v1/admin", updates_routes},
  };
  return table;
}

// Each call makes a new blueprint and runs the builder again, along with its effects: building
// "api_setup_v1" twice creates two SetupToken objects and may call ensure() on both.
http::Blueprint build_area_blueprint(std::string_view name, const Services& services) {
  for (const auto& a : area_blueprints()) {
    if (a.name != name) continue;
    http::Blueprint bp{std::string(a.name), std::string(a.prefix)};
    // A row without a builder gives a blueprint with its name and prefix but no routes.
    if (a.builder) a.builder(bp, services);
    return bp;
  }
  // Reached when no row matches exactly, so a misspelt name ends in an exception and not in an
  // empty blueprint.
  throw std::invalid_argument("unknown blueprint " + std::string(name));
}

// The set of use cases is made anew on each call, but over the application's one rule store, so
// callers work on the same rules as the routing routes.
gateway::model::RoutingUseCases AppContainer::routing_use_cases() const {
  return gateway::model::routing_use_cases(*routing_store(host_));
}

const gateway::model::ServicesUseCases& AppContainer::services_use_cases() const {
  // call_once lets concurrent first callers wait for a single construction. If it throws, the flag
  // stays unset and the next call tries again.
  std::call_once(services_once_, [this] {
    gateway::model::Providers providers;
    // Without a gateway or registry the use cases are built over default-constructed providers.
    // That choice lasts for the life of this container, since the block does not run again after
    // it succeeds.
    if (const auto& g = host_.gateway; g && g->service_registry) providers = g->service_registry->providers();
    services_ = gateway::model::services_use_cases(std::move(providers));
  });
  // A reference to a member: it stays valid only as long as this container does.
  return services_;
}

}  // namespace qv::host
