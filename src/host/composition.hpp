#pragma once
// The composition root of the web host. compose() builds every manager once, in dependency
// order, into Services; then it wires the request pipeline (request_pipeline.hpp) and the
// blueprints of the areas (app_container.hpp) from them, and WebServer serves the result.
//
// A new manager is added here and nowhere else: a field of Services, built in
// build_managers() (composition.cpp) after what it needs. Its routes get a narrow deps struct
// made from Services in app_container.cpp; its request hooks go to a stage of
// request_pipeline.hpp.
// Services holds no pointer back to the web server: what is attached later (the application
// manager, the database, the module gateway...) lives in HostSlots.
#include <functional>
#include <memory>
#include <string>

#include "host/host_slots.hpp"
#include "kernel/json.hpp"

namespace qv {
class Clock;
class ConfigLoader;
}
namespace qv::db {
class AuditLogger;
}
namespace qv::admin {
class AdminHookManager;
class ConfigHistoryManager;
class ComponentManager;
class MenuManager;
class PageManager;
class PluginRouteRegistry;
class SettingsManager;
}
namespace qv::admin::openapi {
class OpenAPISpecGenerator;
class ReadinessStore;
}
namespace qv::extensions {
class PluginPortHookRegistry;
class PluginPortManager;
}
namespace qv::monitoring {
class AlertManager;
class BenchmarkRuns;
class NotificationsManager;
}
namespace qv::security {
class BackupManager;
class DataEncryption;
class DataIntegrityManager;
class DataSecurityManager;
class IntegrationsManager;
class SecurityManager;
}
namespace qv::sdk {
class SchemaService;
}
namespace qv::ops {
class CICDIntegration;
class WebhookManager;
}
namespace qv::http {
class App;
}
namespace qv::market {
class UpdateJobManagerSlot;
}
namespace qv::identity {
class AuthService;
class GuardHost;
class MFAManager;
class PublicAuthService;
class RBACManager;
class UnifiedAuthManager;
}

namespace qv::host {

class APIVersioning;
class BaseRoutePorts;
class MetricsSummaryPort;
class PipelineSlots;
class ScalabilityMetricsLoop;
class ScalabilityPort;
class ServiceCatalogPort;
struct GatewayManagers;

// The `web` section as read at start.
struct WebSettings {
  Json section = Json::object();
  std::string host = "0.0.0.0";
  int port = 5000;
  bool debug = false;
};

struct Services {
  ConfigLoader& config;
  std::shared_ptr<Clock> clock;
  WebSettings web;
  // The application the pipeline and routes are wired into; WebServer serves it.
  std::shared_ptr<http::App> app;
  std::shared_ptr<HostSlots> slots;
  // The hooks of later areas at their fixed places in the pipeline.
  std::shared_ptr<PipelineSlots> hooks;

  // identity: the admin login, the role map and TOTP, the unified check of sessions, tokens
  // and keys (keys through the slots' key store), and the public end-user accounts.
  std::shared_ptr<APIVersioning> api_versioning;
  std::shared_ptr<identity::UnifiedAuthManager> unified_auth_manager;
  std::shared_ptr<identity::AuthService> auth_service;
  std::shared_ptr<identity::RBACManager> rbac_manager;
  std::shared_ptr<identity::MFAManager> mfa_manager;
  std::shared_ptr<identity::PublicAuthService> public_auth_service;
  std::shared_ptr<identity::ApiKeyValidator> key_store;
  // What the guards of the routes ask (live configuration, admin sessions, the JWT manager).
  std::shared_ptr<identity::GuardHost> guard_host;

  // The gateway core: registry, breakers, resilience, metrics, tracer, proxy, ...
  std::shared_ptr<GatewayManagers> gateway;
  // The shared audit logger (`data_security.audit`), the admin hooks and injection zones, the
  // plugin routes kept for the OpenAPI document, the port handlers and hooks of plugins and
  // their listeners, and the admin menu, pages and UI components of the core, modules and plugins.
  std::shared_ptr<db::AuditLogger> audit_logger;
  std::shared_ptr<admin::AdminHookManager> admin_hook_manager;
  std::shared_ptr<admin::PluginRouteRegistry> plugin_route_registry;
  std::shared_ptr<admin::MenuManager> menu_manager;
  std::shared_ptr<admin::PageManager> page_manager;
  std::shared_ptr<admin::ComponentManager> component_manager;
  // The numbered snapshots of the configuration file (`config_history`).
  std::shared_ptr<admin::ConfigHistoryManager> config_history;
  // The OpenAPI document (after the core documentation seed) and the API Explorer's readiness
  // report kept from start-up.
  std::shared_ptr<admin::openapi::OpenAPISpecGenerator> openapi_generator;
  std::shared_ptr<admin::openapi::ReadinessStore> api_explorer_readiness;
  std::shared_ptr<extensions::PluginPortHookRegistry> plugin_port_hooks;
  std::shared_ptr<extensions::PluginPortManager> plugin_port_manager;
  // The alert rules and alerts of the `alerts` section.
  std::shared_ptr<monitoring::AlertManager> alert_manager;
  // The data encryption of `data_security.encryption_at_rest`, the notification channels and
  // rules, and the load tests started through the admin API.
  std::shared_ptr<security::DataEncryption> data_encryption;
  // Encryption at rest with the TLS settings the listener serves with (`data_security`), and the
  // saved state, checkpoints and delivery guarantees (`data_integrity`).
  std::shared_ptr<security::DataSecurityManager> data_security_manager;
  std::shared_ptr<security::DataIntegrityManager> data_integrity_manager;
  // Plugins' schema changes of the core database, over the slots' database manager.
  std::shared_ptr<sdk::SchemaService> schema_service;
  // The IP lists, WAF rules, events and temporary blocks; attached to the slots as the checks
  // of the IP/WAF hook.
  std::shared_ptr<security::SecurityManager> security_manager;
  std::shared_ptr<monitoring::NotificationsManager> notifications_manager;
  // The backups (`backup`; null when its directory cannot be made) and the integration records
  // with their probes.
  std::shared_ptr<security::BackupManager> backup_manager;
  std::shared_ptr<security::IntegrationsManager> integrations_manager;
  std::shared_ptr<monitoring::BenchmarkRuns> benchmark_runs;
  // Outbound webhooks (secrets under the data encryption) and the CI/CD notifications of the
  // `cicd` section, which pass their events on to them.
  std::shared_ptr<ops::WebhookManager> webhook_manager;
  std::shared_ptr<ops::CICDIntegration> cicd_integration;
  // The web server's one update job manager, made on first use (market and updates routes).
  std::shared_ptr<market::UpdateJobManagerSlot> update_jobs;
  // The typed system settings (flagged values under the data encryption), and the updates'
  // readiness report the bell lists, built per request; unset until the updates set it.
  std::shared_ptr<admin::SettingsManager> settings_manager;
  std::function<Json()> updates_readiness;

  // The views of the gateway managers that the base routes and the scalability loop read.
  std::shared_ptr<BaseRoutePorts> base_ports;
  std::shared_ptr<ScalabilityPort> scalability;
  std::shared_ptr<ServiceCatalogPort> service_catalog;
  std::shared_ptr<MetricsSummaryPort> metrics_summary;

  bool blueprints_registered = false;
};

// Builds the managers, then the application with its pipeline, routes and the proxy.
std::shared_ptr<Services> compose(ConfigLoader& config, std::shared_ptr<Clock> clock = nullptr);

// The application manager has built the host: the slots learn it, and the e-mail
// notification channels get the mail gateway over its capabilities.
void attach_app_manager(Services& services, AppManager* app_manager);

// The 30 s scalability pass over the gateway's views (the before-serving step ticks one).
std::shared_ptr<ScalabilityMetricsLoop> make_scalability_loop(const Services& services);

}  // namespace qv::host
