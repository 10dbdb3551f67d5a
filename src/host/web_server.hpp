#pragma once
// The web host: builds the managers and the web application with every hook and route, and
// serves it on one or two ports. Handlers, guards and extensions reach the managers through it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/blueprint.hpp"
#include "identity/api_key_validator.hpp"
#include "identity/request_guards.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/snapshot_cell.hpp"

struct ssl_ctx_st;

namespace qv {
class Clock;
}
namespace qv::db {
class AuditLogger;
class DatabaseManager;
class SchemaPassOnce;
}
namespace qv::admin {
class AdminHookManager;
class MenuManager;
class PluginRouteRegistry;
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
class DataEncryption;
class DataIntegrityManager;
class DataSecurityManager;
}
namespace qv::http {
class App;
class PeriodicTask;
class Runtime;
}

namespace qv::identity {
class AuthService;
class JWTAuthManager;
class MFAManager;
class PublicAuthService;
class RBACManager;
class UnifiedAuthManager;
}

namespace qv::host {

using identity::ApiKeyValidator;
class AppManager;
class AppContainer;
class APIVersioning;
class ModuleGateway;
class SecurityChecks;
class ScalabilityPort;
class ScalabilityMetricsLoop;
struct GatewayManagers;
class ServiceCatalogPort;
class MetricsSummaryPort;

class WebServer : public identity::GuardHost {
 public:
  // Builds the managers, the application, the before-serving hook and every route.
  explicit WebServer(ConfigLoader& config, std::shared_ptr<Clock> clock = nullptr);
  ~WebServer() override;
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Builds and connects a database manager when none is attached, then runs the schema pass
  // and the extension migrations; never throws. Blocking.
  void ensure_db();
  // Serves until a signal ends serving: 0 after a normal end, 1 after a serving error.
  int run_forever();

  void attach_database(std::shared_ptr<db::DatabaseManager> db);
  std::shared_ptr<db::DatabaseManager> db_manager() const;
  // The schema pass shared by the start and ensure_db.
  db::SchemaPassOnce& schema_pass() { return *schema_pass_; }

  // Also gives the e-mail notification channels the mail gateway over the manager's capabilities.
  void set_app_manager(AppManager* app_manager);
  AppManager* app_manager() const { return app_manager_; }

  ConfigLoader& config() { return config_; }
  http::App& app() { return *app_; }
  std::shared_ptr<http::App> app_ptr() const { return app_; }
  AppContainer& container() { return *container_; }

  // Managers built here; the ones of later areas are attached by them.
  const Json& web_config() const { return web_config_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  bool debug() const { return debug_; }
  Json static_services() const;
  Json error_pages() const;
  // Routing reloads replace these.
  void set_routing_views(Json static_services, Json error_pages);
  std::shared_ptr<APIVersioning> api_versioning() const { return api_versioning_; }
  std::shared_ptr<identity::UnifiedAuthManager> unified_auth_manager() const { return unified_auth_manager_; }
  // The admin login, the role map and TOTP, on the web server's clock.
  std::shared_ptr<identity::AuthService> auth_service() const { return auth_service_; }
  std::shared_ptr<identity::RBACManager> rbac_manager() const { return rbac_manager_; }
  std::shared_ptr<identity::MFAManager> mfa_manager() const { return mfa_manager_; }
  // The public end-user accounts; its mail is wired on the first public request.
  std::shared_ptr<identity::PublicAuthService> public_auth_service() const { return public_auth_service_; }
  void set_module_gateway(std::shared_ptr<ModuleGateway> gateway);
  // The current gateway without a lock (every module request asks); it stays valid while the
  // web server lives.
  ModuleGateway* module_gateway_ptr() const { return module_gateway_ptr_.load(std::memory_order_acquire); }
  // Attached by the gateway-operations and security areas; read per request.
  std::shared_ptr<ApiKeyValidator> api_key_manager() const;
  void set_api_key_manager(std::shared_ptr<ApiKeyValidator> v);
  std::shared_ptr<SecurityChecks> security_manager() const;
  void set_security_manager(std::shared_ptr<SecurityChecks> s);

  // Request hooks of later areas that must run at a fixed place in the chain: the database-API,
  // mail-API and public-authentication rate limits run right after the public-API access guard
  // (before any plugin hook); the API-Explorer audit runs before the secure-headers hook. Both
  // run on io threads in front of the gateway routes: they must not block (a rate-limit hook
  // that must throws http::NeedsWorkerThread first; an audit hook posts its writes).
  void add_rate_limit_hook(http::BeforeHook hook);
  void add_explorer_audit_hook(http::AfterHook hook);
  // The scalability manager, service registry and metrics collector of the gateway and
  // monitoring areas, as the before-serving hook and the scalability metrics loop use them.
  void set_scalability_ports(std::shared_ptr<ScalabilityPort> scalability, std::shared_ptr<ServiceCatalogPort> registry,
                             std::shared_ptr<MetricsSummaryPort> metrics);
  // The 30 s scalability pass over those ports (the before-serving hook ticks one on a timer).
  std::shared_ptr<ScalabilityMetricsLoop> make_scalability_loop() const;
  // The gateway-core managers (registry, breakers, resilience, metrics, tracer, proxy, ...).
  const std::shared_ptr<GatewayManagers>& gateway() const { return gateway_; }
  // The shared audit logger (`data_security.audit`), the admin hooks and injection zones, the
  // plugin routes kept for the OpenAPI document, and the port handlers and hooks of plugins.
  const std::shared_ptr<db::AuditLogger>& audit_logger() const { return audit_logger_; }
  const std::shared_ptr<admin::AdminHookManager>& admin_hook_manager() const { return admin_hook_manager_; }
  const std::shared_ptr<admin::PluginRouteRegistry>& plugin_route_registry() const { return plugin_routes_; }
  const std::shared_ptr<extensions::PluginPortHookRegistry>& plugin_port_hooks() const { return plugin_port_hooks_; }
  // Plugin port listeners (over plugin_port_hooks()).
  const std::shared_ptr<extensions::PluginPortManager>& plugin_port_manager() const { return plugin_port_manager_; }
  // The admin menu items extensions add at run time.
  const std::shared_ptr<admin::MenuManager>& menu_manager() const { return menu_manager_; }
  // Runs fn on the worker pool while serving, else before returning.
  void post_background(std::function<void()> fn);
  // The alert rules and alerts of the `alerts` section.
  const std::shared_ptr<monitoring::AlertManager>& alert_manager() const { return alert_manager_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // The data encryption of `data_security.encryption_at_rest`, the notification channels and
  // rules, and the load tests started through the admin API.
  const std::shared_ptr<security::DataEncryption>& data_encryption() const { return data_encryption_; }
  // Encryption at rest with the TLS settings the listener serves with (`data_security`), and the
  // saved state, checkpoints and delivery guarantees (`data_integrity`).
  const std::shared_ptr<security::DataSecurityManager>& data_security_manager() const { return data_security_manager_; }
  const std::shared_ptr<security::DataIntegrityManager>& data_integrity_manager() const { return data_integrity_manager_; }
  // The TLS context the before-serving step built from those settings; null without TLS.
  std::shared_ptr<ssl_ctx_st> ssl_context() const;
  const std::shared_ptr<monitoring::NotificationsManager>& notifications_manager() const { return notifications_manager_; }
  const std::shared_ptr<monitoring::BenchmarkRuns>& benchmark_runs() const { return benchmark_runs_; }

  bool blueprints_registered() const { return blueprints_registered_; }
  bool legacy_routes_registered() const { return legacy_routes_registered_; }

  // GuardHost
  Json live_config(std::string_view key, const Json& def) const override;
  bool admin_session_active(const std::string& session_id) override;
  std::shared_ptr<identity::JWTAuthManager> jwt_manager() const override;

 private:
  void init_managers();
  void create_app();
  void register_lifecycle_handlers();
  void register_bootstrap();
  void register_blueprints();
  void register_all_blueprints();
  void register_core_routes();
  void register_legacy_routes();
  boost::asio::awaitable<void> before_serving();
  void before_serving_blocking_steps(http::Runtime* rt);
  void start_scalability_loop();
  void start_data_managers(http::Runtime* rt);

  Logger logger_{"web.setup"};
  ConfigLoader& config_;
  std::shared_ptr<Clock> clock_;
  AppManager* app_manager_ = nullptr;
  std::shared_ptr<http::App> app_;
  std::unique_ptr<AppContainer> container_;

  Json web_config_ = Json::object();
  std::string host_ = "0.0.0.0";
  int port_ = 5000;
  bool debug_ = false;
  std::shared_ptr<APIVersioning> api_versioning_;
  std::shared_ptr<identity::UnifiedAuthManager> unified_auth_manager_;
  std::shared_ptr<identity::AuthService> auth_service_;
  std::shared_ptr<identity::RBACManager> rbac_manager_;
  std::shared_ptr<identity::MFAManager> mfa_manager_;
  std::shared_ptr<identity::PublicAuthService> public_auth_service_;
  std::shared_ptr<ApiKeyValidator> api_key_manager_;
  std::shared_ptr<ApiKeyValidator> attached_key_store_;  // asks api_key_manager_ per request
  std::shared_ptr<SecurityChecks> security_manager_;
  std::shared_ptr<GatewayManagers> gateway_;
  std::shared_ptr<db::AuditLogger> audit_logger_;
  std::shared_ptr<admin::AdminHookManager> admin_hook_manager_;
  std::shared_ptr<admin::PluginRouteRegistry> plugin_routes_;
  std::shared_ptr<extensions::PluginPortHookRegistry> plugin_port_hooks_;
  std::shared_ptr<extensions::PluginPortManager> plugin_port_manager_;
  std::shared_ptr<admin::MenuManager> menu_manager_;
  std::shared_ptr<monitoring::AlertManager> alert_manager_;
  std::shared_ptr<security::DataEncryption> data_encryption_;
  std::shared_ptr<security::DataSecurityManager> data_security_manager_;
  std::shared_ptr<security::DataIntegrityManager> data_integrity_manager_;
  std::shared_ptr<ssl_ctx_st> ssl_context_;  // under mu_
  std::shared_ptr<monitoring::NotificationsManager> notifications_manager_;
  std::shared_ptr<monitoring::BenchmarkRuns> benchmark_runs_;
  std::shared_ptr<ScalabilityPort> scalability_manager_;
  std::shared_ptr<ServiceCatalogPort> service_registry_;
  std::shared_ptr<MetricsSummaryPort> metrics_collector_;
  std::atomic<http::Runtime*> runtime_{nullptr};  // while run_forever serves
  std::unique_ptr<http::PeriodicTask> scalability_loop_;
  // Read by every request on the io threads: a snapshot read takes no lock.
  SnapshotCell<std::vector<http::BeforeHook>> rate_limit_hooks_;
  SnapshotCell<std::vector<http::AfterHook>> explorer_audit_hooks_;

  mutable std::mutex mu_;
  Json static_services_ = Json::object();
  Json error_pages_ = Json::object();
  // Every gateway ever set, kept so that a pointer a request read stays valid after a new one.
  std::vector<std::shared_ptr<ModuleGateway>> module_gateways_;
  std::atomic<ModuleGateway*> module_gateway_ptr_{nullptr};
  std::shared_ptr<db::DatabaseManager> db_;
  std::mutex ensure_mu_;
  std::unique_ptr<db::SchemaPassOnce> schema_pass_;

  bool blueprints_registered_ = false;
  bool legacy_routes_registered_ = false;
  std::atomic<bool> before_serving_ran_{false};
};

}  // namespace qv::host
