/*
 * Builds the Services object behind the web application and wires its parts together. compose()
 * creates the app and the slots, reads settings, builds the managers in dependency order, installs
 * the request pipeline, registers routes and attaches the gateway proxy last. The database, the
 * application manager and the proxy do not exist while most of this runs, so callbacks capture the
 * shared HostSlots and look them up when called. attach_app_manager() and make_scalability_loop()
 * then work on the finished services.
 */
#include "host/composition.hpp"

#include "admin/admin_hook_manager.hpp"
#include "admin/component_manager.hpp"
#include "admin/config_history_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin/page_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "admin/settings_manager.hpp"
#include "db/audit_logger.hpp"
#include "db/database_manager.hpp"
#include "extensions/plugin_port_audit_writer.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "extensions/plugin_port_manager.hpp"
#include "gateway/routing/router.hpp"
#include "gateway/routing/routing_store.hpp"
#include "host/api_versioning.hpp"
#include "host/app_container.hpp"
#include "host/app_manager.hpp"
#include "host/error_pages.hpp"
#include "host/gateway_managers.hpp"
#include "host/module_gateway.hpp"
#include "host/notification_mail.hpp"
#include "host/request_pipeline.hpp"
#include "host/security_middleware.hpp"
#include "host/openapi_host.hpp"
#include "host/routes/base_v1.hpp"
#include "host/routes/legacy_routes.hpp"
#include "host/routes/module_routes.hpp"
#include "host/scalability_metrics.hpp"
#include "host/updates_host.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "identity/admin_session.hpp"
#include "identity/auth_service.hpp"
#include "identity/csrf.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/rbac_manager.hpp"
#include "kernel/json.hpp"
#include "market/update_job_manager.hpp"
#include "identity/request_guards.hpp"
#include "identity/session_cookie_store.hpp"
#include "identity/unified_auth_manager.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/core_version.hpp"
#include "kernel/files_gateway.hpp"
#include "kernel/logger.hpp"
#include "kernel/paths.hpp"
#include "kernel/time_util.hpp"
#include "monitoring/alert_manager.hpp"
#include "monitoring/notifications_manager.hpp"
#include "monitoring/performance_benchmark.hpp"
#include "ops/api_key_manager.hpp"
#include "ops/cicd_integration.hpp"
#include "ops/webhook_manager.hpp"
#include "ops/schema_service.hpp"
#include "security/data_encryption.hpp"
#include "security/backup_manager.hpp"
#include "security/data_integrity_manager.hpp"
#include "security/integrations_manager.hpp"
#include "security/data_security_manager.hpp"
#include "security/security_manager.hpp"
#include "security/security_protection_manager.hpp"

namespace qv::host {

namespace {

const Logger& setup_log() {
  static const Logger log("web.setup");
  return log;
}

// Gives an object whatever the file holds, so managers need not check the type: a section written
// as "alerts: true" comes back as an empty object, just like a missing one.
Json section_of(const ConfigLoader& config, const char* key) {
  Json s = config.get(key, Json::object());
  return s.is_object() ? s : Json::object();
}

// What the route guards ask of the host: the live configuration, whether an admin session row
// is active, and the JWT manager.
class HostGuards : public identity::GuardHost {
 public:
  HostGuards(ConfigLoader& config, std::shared_ptr<Clock> clock, std::shared_ptr<HostSlots> slots,
             std::shared_ptr<identity::UnifiedAuthManager> unified_auth)
      : config_(config), clock_(std::move(clock)), slots_(std::move(slots)), unified_auth_(std::move(unified_auth)) {}
  Json live_config(std::string_view key, const Json& def) const override { return config_.get(key, def); }
  // With no database attached the answer is false, so a session cannot count as active before the
  // database is there. The injected clock supplies the time the row is judged against.
  bool admin_session_active(const std::string& session_id) override {
    auto db = slots_->db_manager();
    return db && identity::admin_session_row_active(*db, session_id, utc_now(*clock_));
  }
  std::shared_ptr<identity::JWTAuthManager> jwt_manager() const override {
    return unified_auth_ ? unified_auth_->jwt_manager : nullptr;
  }

 private:
  ConfigLoader& config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<HostSlots> slots_;
  std::shared_ptr<identity::UnifiedAuthManager> unified_auth_;
};

// The public runtime configuration's key prefix: a public key's, from the attached store when
// it is the API-key manager.
class PublicKeyPrefixes : public ApiKeyPrefixLookup {
 public:
  explicit PublicKeyPrefixes(std::shared_ptr<HostSlots> slots) : slots_(std::move(slots)) {}
  // The store is looked up and cast on each call, because the slot can be filled or replaced
  // later. An empty slot or a store of another type gives no prefix.
  std::optional<std::string> key_prefix(long long id) override {
    auto keys = std::dynamic_pointer_cast<ops::APIKeyManager>(slots_->api_key_manager());
    return keys ? keys->get_public_key_prefix(id) : std::nullopt;
  }

 private:
  std::shared_ptr<HostSlots> slots_;
};

// The `web` section, the ids of routing rules (written back once), the routing views, and the
// keys the scalability and tracing sections gain.
void read_settings(Services& s) {
  // Runs before build_managers(), which passes the host and port found here to the gateway. It
  // needs the slots to exist already, since the routing views are stored there.
  ConfigLoader& config = s.config;
  s.web.section = section_of(config, "web");
  Json h = s.web.section.value("host", Json("0.0.0.0"));
  s.web.host = h.is_string() ? h.get<std::string>() : "0.0.0.0";
  // A value that is not a whole number falls back to 5000 instead of failing the start.
  s.web.port = json_whole_int(s.web.section.value("port", Json(5000))).value_or(5000);
  // Only a JSON true switches debug on; a string such as "true" leaves it off.
  s.web.debug = s.web.section.value("debug", Json(false)) == Json(true);

  Json rules = config.get("routing.rules", Json::array());
  Json with_ids = gateway::ensure_rule_ids(rules.is_array() ? rules : Json::array());
  // The file is written only when the id pass changed something, so a start with complete rules
  // leaves it untouched. If the save fails, the ids set in memory still serve this run.
  if (with_ids != rules) {
    config.set("routing.rules", with_ids);
    if (!config.save()) setup_log().error("Не удалось сохранить конфигурацию после назначения id правилам маршрутизации");
  }
  Json routing = section_of(config, "routing");
  Json ss = routing.value("static_services", Json::object());
  Json ep = routing.value("error_pages", Json::object());
  // Views that are not objects are replaced by empty ones, so readers of the slots can rely on the
  // type.
  s.slots->set_routing_views(ss.is_object() ? ss : Json::object(), ep.is_object() ? ep : Json::object());

  // The scalability manager and the tracer get their section as the loaded map itself, with
  // these keys set in it: a later write of the whole file stores them. A missing section stays
  // missing.
  config.mutate([&web = s.web](Json& tree) {
    // This runs after the possible save above, so that save does not carry the keys added here.
    if (!tree.is_object()) return;
    if (tree.contains("scalability") && tree["scalability"].is_object()) {
      // Takes the values after their fallbacks, not the raw ones: with an unusable port in the web
      // section, the scalability section gets 5000 as well.
      tree["scalability"]["host"] = web.host;
      tree["scalability"]["port"] = web.port;
    }
    if (tree.contains("tracing") && tree["tracing"].is_object()) tree["tracing"]["service_name"] = "quillvane";
  });
}

// Every manager, each after what it needs. A new manager goes here.
void build_platform_managers(Services& s);

// The managers receive shared pointers by copy, so a field must be assigned before the line that
// passes it on; moved below that line, it would be handed over as null and stay null there.
void build_managers(Services& s) {
  ConfigLoader& config = s.config;
  const auto& clock = s.clock;
  s.auth_service = std::make_shared<identity::AuthService>(clock);
  // Given the slots and not a store, because the API-key manager is put into its slot only a few
  // lines further down.
  s.key_store = attached_key_store(s.slots);
  s.unified_auth_manager = std::make_shared<identity::UnifiedAuthManager>(
      section_of(config, "unified_auth"), identity::get_session_cookie_store(s.auth_service), s.key_store, clock);
  // Services keeps the owning pointer to this host. The app later gets a plain pointer to it as an
  // attribute, so this field must stay set while requests are served.
  s.guard_host = std::make_shared<HostGuards>(config, clock, s.slots, s.unified_auth_manager);
  s.slots->set_api_key_manager(std::make_shared<ops::APIKeyManager>(nullptr, clock));
  s.rbac_manager = std::make_shared<identity::RBACManager>();
  s.mfa_manager = std::make_shared<identity::MFAManager>("Quillvane", clock);
  s.api_versioning = std::make_shared<APIVersioning>(config.get_all());
  // Depends on the host and port from read_settings(). Several managers below take the metrics
  // collector from it, so it has to be built before them.
  s.gateway = GatewayManagers::build(config, clock, s.web.host, s.web.port);
  // Public tokens share the admin side's signing key, lifetimes and revocation list.
  s.public_auth_service = std::make_shared<identity::PublicAuthService>(identity::PublicAuthServiceDeps{
      config.get_all(), s.unified_auth_manager->jwt_manager, s.auth_service, s.mfa_manager, nullptr, nullptr, clock});
  Json audit = config.get("data_security.audit", Json::object());
  s.audit_logger = std::make_shared<db::AuditLogger>(audit.is_object() ? audit : Json::object());
  s.admin_hook_manager = std::make_shared<admin::AdminHookManager>();
  s.plugin_route_registry = std::make_shared<admin::PluginRouteRegistry>();
  // The admin registries, each over the one before: hooks, the menu (running the menu hooks),
  // the pages (over the menu's routes), the UI components.
  s.menu_manager = std::make_shared<admin::MenuManager>(s.admin_hook_manager, clock);
  s.page_manager = std::make_shared<admin::PageManager>(s.menu_manager);
  s.component_manager = std::make_shared<admin::ComponentManager>(clock);
  s.config_history = std::make_shared<admin::ConfigHistoryManager>(nullptr, clock);
  build_openapi_generator(s);
  s.plugin_port_hooks = std::make_shared<extensions::PluginPortHookRegistry>();
  s.plugin_port_manager = std::make_shared<extensions::PluginPortManager>(
      config.get_all(), extensions::PluginPortManager::Services{
                            .audit = std::make_shared<extensions::PluginPortAuditWriter>(s.audit_logger),
                            .metrics = s.gateway ? s.gateway->metrics_collector : nullptr,
                            .app_factory = extensions::create_plugin_listener_app,
                            .hook_registry = s.plugin_port_hooks,
                            .clock = clock});
  s.alert_manager = std::make_shared<monitoring::AlertManager>(section_of(config, "alerts"), clock);
  // Takes a function instead of a database, because none is attached yet; each call asks the slots
  // for the current one.
  s.schema_service = std::make_shared<ops::SchemaService>([slots = s.slots] { return slots->db_manager(); });

  // Notifications, webhooks and settings below capture this object for their secrets, so it must
  // be built first. Each uses the same instance to encrypt and to decrypt, which lets stored
  // values be read back.
  s.data_encryption = std::make_shared<security::DataEncryption>(
      config.get("data_security.encryption_at_rest", Json::object()), clock);
  s.data_security_manager = std::make_shared<security::DataSecurityManager>(section_of(config, "data_security"),
                                                                            s.data_encryption, s.audit_logger, clock);
  // An unknown delivery guarantee ends the construction, and the start with it.
  s.data_integrity_manager =
      std::make_shared<security::DataIntegrityManager>(section_of(config, "data_integrity"), nullptr, clock);
  s.security_manager = std::make_shared<security::SecurityManager>(clock);
  s.slots->set_security_manager(security_checks_of(s.security_manager));
  monitoring::NotificationsOptions notify;
  notify.encrypt_secret = [enc = s.data_encryption](const std::string& v) { return enc->encrypt(v); };
  notify.decrypt_secret = [enc = s.data_encryption](const std::string& v) { return enc->decrypt(v); };
  notify.clock = clock;
  s.notifications_manager = std::make_shared<monitoring::NotificationsManager>(std::move(notify));
  // Must come after s.gateway is set: the integrations get their metrics source there only if the
  // gateway exists by then.
  build_platform_managers(s);
  s.benchmark_runs = std::make_shared<monitoring::BenchmarkRuns>(clock);
  ops::WebhookOptions hooks;
  hooks.clock = clock;
  hooks.encrypt_secret = [enc = s.data_encryption](const std::string& v) { return enc->encrypt(v); };
  hooks.decrypt_secret = [enc = s.data_encryption](const std::string& v) { return enc->decrypt(v); };
  s.webhook_manager = std::make_shared<ops::WebhookManager>(std::move(hooks));
  s.cicd_integration = std::make_shared<ops::CICDIntegration>(section_of(config, "cicd"), s.webhook_manager, clock);
  // Made on first use (it reads the updates section then, and marks jobs an earlier process left
  // running as failed, which needs the database).
  s.update_jobs = std::make_shared<market::UpdateJobManagerSlot>(
      [&config, clock, metrics = s.gateway ? s.gateway->metrics_collector : nullptr] {
        // This body runs on first use, long after build_managers() has returned. The clock and the
        // metrics collector are held as shared copies, while config is a reference to the caller's
        // object, which has to outlive the slot.
        auto options = market::update_job_manager_options(&config);
        options.clock = clock;
        options.metrics = metrics;
        return market::UpdateJobManager::create(std::move(options));
      });
  s.settings_manager = std::make_shared<admin::SettingsManager>(
      nullptr, clock,
      admin::SettingsCipher{[enc = s.data_encryption](const std::string& v) { return enc->encrypt(v); },
                            [enc = s.data_encryption](const std::string& v) { return enc->decrypt(v); }});
  // The bell lists the failed gates of a report built per request (on the worker pool).
  s.updates_readiness = [&s] { return updates_readiness_report(s); };
  // Created empty. register_routes() fills in the key lookup, and attach_gateway() adds the
  // circuit breakers and metrics.
  s.base_ports = std::make_shared<BaseRoutePorts>();
}

// The backups over the host's configuration file, and the integrations pushing the gateway's metrics.
void build_platform_managers(Services& s) {
  security::BackupOptions backup;
  // Without a configuration file path in the loader, the backup covers the default path from
  // get_config_path().
  backup.config_file = s.config.config_file().empty() ? get_config_path() : std::filesystem::path(s.config.config_file());
  backup.clock = s.clock;
  // A failure here leaves s.backup_manager null and the start goes on, so code using that field
  // must allow for null.
  try {
    s.backup_manager = std::make_shared<security::BackupManager>(section_of(s.config, "backup"), std::move(backup));
  } catch (const std::exception& e) {
    setup_log().error("Не удалось создать каталог резервных копий: %s", e.what());
  }
  security::IntegrationsOptions integrations;
  integrations.clock = s.clock;
  // Without a gateway, metrics_text stays unset.
  if (s.gateway)
    integrations.metrics_text = [metrics = s.gateway->prometheus_text()] { return metrics->prometheus_text(); };
  s.integrations_manager = std::make_shared<security::IntegrationsManager>(std::move(integrations));
}

// The returned function holds the slots and not the Services object, so it stays valid on its own
// and does not tie the app's routes back to the services that own the app.
std::function<void()> ensure_db_of(const Services& s) {
  return [slots = s.slots] { slots->ensure_db(); };
}

// Asks the slots on each call, so a route registered before the connection still gets the database
// attached later. The result may be null until then.
std::function<std::shared_ptr<db::DatabaseManager>()> database_of(const Services& s) {
  return [slots = s.slots] { return slots->db_manager(); };
}

// The error pages, the module routes (where a proxied request enters) and the older admin routes.
void register_legacy_routes(Services& s, bool& registered) {
  // register_routes() calls this twice when the blueprints fail, in the fallback and again on the
  // common path; the caller's flag makes the second call do nothing.
  if (registered) return;
  registered = true;
  http::App& app = *s.app;
  register_error_handlers(app, [slots = s.slots] { return slots->error_pages(); });
  // The proxy is built only in attach_gateway(), after this registration, so the route gets a
  // lookup function and not the gateway itself.
  register_module_routes(app, [slots = s.slots] { return slots->module_gateway_ptr(); });
  register_legacy_admin_routes(app, LegacyRouteDeps{&s.config, ensure_db_of(s), database_of(s), s.config_history});
}

// The guards' host, the template variables, then the blueprint of every area in order.
void register_all_blueprints(Services& s) {
  http::App& app = *s.app;
  // A plain pointer, with no ownership: s.guard_host keeps the object alive.
  app.set_attribute(identity::kWebserverInstanceKey, s.guard_host.get());
  app.context_processor([&config = s.config](http::RequestContext& ctx) {
    // Both variables get a value up front, so templates find them even when something below
    // throws. An exception keeps what was set before it; if the token step fails, the version
    // stays and the token is empty.
    Json vars = {{"app_version", std::string(kCoreVersion)}, {"csrf_token", ""}};
    try {
      // A non-empty string in app.version replaces the built-in core version; another type or an
      // empty string is ignored.
      Json v = config.get("app.version", Json());
      if (v.is_string() && !v.get<std::string>().empty()) vars["app_version"] = v;
      // A token is requested only for a signed-in session, so rendering a page for an anonymous
      // visitor does not put one into the session.
      if (ctx.session().get("authenticated") == Json(true)) vars["csrf_token"] = identity::ensure_csrf_token(ctx.session());
    } catch (const std::exception&) {
    }
    return vars;
  });
  // An exception partway leaves the blueprints before it registered; register_routes() catches it
  // and adds the legacy routes next to them.
  for (const auto& a : area_blueprints()) app.register_blueprint(build_area_blueprint(a.name, s));
}

// The legacy routes are added on both paths: after the blueprints when those succeed, or early as
// the fallback when they fail.
void register_routes(Services& s) {
  bool legacy_registered = false;
  try {
    register_all_blueprints(s);
    // Set only after the whole blueprint loop has finished, so a partial registration leaves it as
    // it was.
    s.blueprints_registered = true;
    setup_log().info("Blueprints зарегистрированы успешно");
    register_openapi_routes_from_app(s);
  } catch (const std::exception& e) {
    setup_log().error("Ошибка при регистрации blueprints: %s", e.what());
    setup_log().warning("Используется legacy метод регистрации маршрутов");
    // Comes before the OpenAPI call, so that call works on an app that already has the legacy
    // routes.
    register_legacy_routes(s, legacy_registered);
    register_openapi_routes_from_app(s, false);
  }
  s.base_ports->set_api_keys(std::make_shared<PublicKeyPrefixes>(s.slots));
  register_legacy_routes(s, legacy_registered);
  register_component_static_routes(
      *s.app, ComponentFileDeps{[slots = s.slots]() -> std::shared_ptr<extensions::ModuleManager> {
                                  // compose() runs before attach_app_manager(), so the manager can
                                  // be found only at call time. Before that, or before modules are
                                  // loaded, the result is null.
                                  AppManager* am = slots->app_manager();
                                  return am ? am->module_manager() : nullptr;
                                },
                                [slots = s.slots]() -> std::shared_ptr<extensions::PluginManager> {
                                  AppManager* am = slots->app_manager();
                                  return am ? am->plugin_manager() : nullptr;
                                }});
}

// The proxy over the application's rule store, as the module routes' gateway, and the gateway's
// views for the base routes and the scalability loop.
void attach_gateway(Services& s) {
  // Needs both s.gateway from build_managers() and the app, whose rule store supplies the router.
  GatewayManagers& g = *s.gateway;
  g.build_proxy(gateway::RoutingStore::of(*s.app, s.config)->router_ptr(), section_of(s.config, "proxy"),
                // Weak: the slots hold the proxy (as the module gateway), and a strong hold back
                // would keep both, and the managers behind the proxy, alive after the host.
                [weak = std::weak_ptr<HostSlots>(s.slots)]() -> std::shared_ptr<FilesGateway> {
                  auto slots = weak.lock();
                  if (AppManager* am = slots ? slots->app_manager() : nullptr)
                    return get_files_gateway(am->capability_registry_slot());
                  return nullptr;
                });
  // From here on the lookup given to the module routes finds the proxy; the routes themselves need
  // no change.
  s.slots->set_module_gateway(g.module_gateway());
  s.base_ports->set_circuit_breakers(g.breaker_view());
  s.base_ports->set_metrics(g.prometheus_text());
  // These three ports are what make_scalability_loop() later copies, so they stay empty until this
  // function has run.
  s.scalability = g.scalability_port();
  s.service_catalog = g.service_catalog();
  s.metrics_summary = g.metrics_summary();
  // The connection limit counts the connections the listeners accept.
  if (g.security_protection_manager) s.app->set_connection_observer(g.security_protection_manager->connection_observer());
}

}  // namespace

// The services refer to config and do not copy it, so it must outlive them. A null clock means the
// system clock; tests can pass their own and have the managers built here share it.
std::shared_ptr<Services> compose(ConfigLoader& config, std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<Services>(Services{config, clock ? std::move(clock) : Clock::system()});
  s->app = std::make_shared<http::App>();
  // Has to exist before read_settings() and build_managers(), since both store things in the slots
  // and many callbacks capture them.
  s->slots = std::make_shared<HostSlots>(config);
  s->hooks = std::make_shared<PipelineSlots>();
  read_settings(*s);
  build_managers(*s);

  s->app->set_template_folder(get_web_templates_path());
  s->app->set_static_folder(get_web_static_path());
  install_request_pipeline(*s->app, *s);
  install_explorer_audit(*s);
  register_routes(*s);
  // Comes after the routes, which look the gateway up through the slots and so do not need it
  // while being registered.
  attach_gateway(*s);
  return s;
}

// The slots get a plain pointer and do not own the manager. Null is accepted: it empties the slot
// and leaves the mail sender as it is, because the mail gateway comes from the manager's
// capability registry.
void attach_app_manager(Services& services, AppManager* app_manager) {
  services.slots->set_app_manager(app_manager);
  if (app_manager)
    services.notifications_manager->set_mail(make_notification_mail(
        identity::get_mail_gateway(app_manager->capability_registry_slot(), services.clock)));
}

// Copies the three ports as they are now, so call it on services that compose() has returned; the
// loop does not see later changes to those fields.
std::shared_ptr<ScalabilityMetricsLoop> make_scalability_loop(const Services& services) {
  return std::make_shared<ScalabilityMetricsLoop>(services.scalability, services.service_catalog,
                                                  services.metrics_summary);
}

}  // namespace qv::host
