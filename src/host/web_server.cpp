#include "host/web_server.hpp"

#include "gateway/routing/router.hpp"

#include <filesystem>

#include "admin/admin_hook_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "db/audit_logger.hpp"
#include "db/database_manager.hpp"
#include "extensions/plugin_port_audit_writer.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "extensions/plugin_port_manager.hpp"
#include "db/extension_migrations.hpp"
#include "db/schema_checker.hpp"
#include "host/routes/legacy_routes.hpp"
#include "host/api_versioning.hpp"
#include "host/app_container.hpp"
#include "host/app_manager.hpp"
#include "host/error_pages.hpp"
#include "host/gateway_managers.hpp"
#include "http/async.hpp"
#include "host/module_gateway.hpp"
#include "host/notification_mail.hpp"
#include "host/port_guard.hpp"
#include "host/public_api_access_guard.hpp"
#include "host/routes/base_v1.hpp"
#include "host/routes/module_routes.hpp"
#include "host/scalability_metrics.hpp"
#include "host/secure_headers.hpp"
#include "host/security_middleware.hpp"
#include "http/app.hpp"
#include "http/async_utils.hpp"
#include "http/context.hpp"
#include "http/runtime.hpp"
#include "identity/admin_session.hpp"
#include "identity/auth_service.hpp"
#include "identity/csrf.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/mail_endpoint_rate_limiter.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/public_auth_rate_limiter.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/session_cookie_store.hpp"
#include "identity/unified_auth_manager.hpp"
#include "http/server.hpp"
#include "kernel/clock.hpp"
#include "kernel/core_version.hpp"
#include "kernel/paths.hpp"
#include "kernel/time_util.hpp"
#include "monitoring/alert_manager.hpp"
#include "monitoring/notifications_manager.hpp"
#include "monitoring/performance_benchmark.hpp"
#include "ops/api_key_manager.hpp"
#include "security/data_encryption.hpp"

namespace qv::host {

namespace fs = std::filesystem;

namespace {

Json section_of(const ConfigLoader& config, const char* key) {
  Json s = config.get(key, Json::object());
  return s.is_object() ? s : Json::object();
}

int int_of(const Json& v, int def) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number()) return int(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (...) {
    }
  }
  return def;
}

// The limits against slow or greedy clients, each absent or not above zero keeping the server's
// default: `web.header_timeout`, `web.body_timeout` (longest pause), `web.body_total_timeout`
// and `web.websocket_idle_timeout` in seconds; `web.body_min_rate` (bytes per second),
// `web.max_connections_per_ip` and `web.websocket_max_message_bytes`.
http::ServerLimits server_limits(const Json& web) {
  http::ServerLimits limits;
  auto seconds = [&](const char* key, std::chrono::milliseconds& into) {
    double s = json_number_or(web, key, 0);
    if (s > 0 && s < 86400) into = std::chrono::milliseconds(static_cast<long long>(s * 1000));
  };
  auto count = [&](const char* key, std::size_t& into) {
    double n = json_number_or(web, key, 0);
    if (n >= 1 && n < 1e12) into = static_cast<std::size_t>(n);
  };
  seconds("header_timeout", limits.header_timeout);
  seconds("body_timeout", limits.body_timeout);
  seconds("body_total_timeout", limits.body_total_timeout);
  seconds("websocket_idle_timeout", limits.websocket_idle_timeout);
  count("body_min_rate", limits.body_min_rate);
  count("max_connections_per_ip", limits.max_connections_per_address);
  count("websocket_max_message_bytes", limits.max_websocket_message_bytes);
  return limits;
}

// The public runtime configuration's key prefix: a public key's, from the attached store when
// it is the API-key manager.
class PublicKeyPrefixes : public ApiKeyPrefixLookup {
 public:
  explicit PublicKeyPrefixes(WebServer& ws) : ws_(ws) {}
  std::optional<std::string> key_prefix(long long id) override {
    auto keys = std::dynamic_pointer_cast<ops::APIKeyManager>(ws_.api_key_manager());
    return keys ? keys->get_public_key_prefix(id) : std::nullopt;
  }

 private:
  WebServer& ws_;
};

// The key store as the request checks see it, looked up per request: the gateway-operations
// area attaches it after start.
class AttachedKeyStore : public identity::ApiKeyValidator {
 public:
  explicit AttachedKeyStore(const WebServer& ws) : ws_(ws) {}
  std::optional<Json> validate_api_key(const std::string& key) override {
    auto v = ws_.api_key_manager();
    return v ? v->validate_api_key(key) : std::nullopt;
  }
  bool may_block() const override {
    auto v = ws_.api_key_manager();
    return v && v->may_block();
  }

 private:
  const WebServer& ws_;
};

}  // namespace

std::optional<TlsFiles> resolve_tls_files(const Json& data_security) {
  if (!data_security.is_object()) return std::nullopt;
  Json tls = data_security.value("tls", Json::object());
  if (!tls.is_object() || tls.value("enabled", Json(false)) != Json(true)) return std::nullopt;
  Json cert = tls.value("cert_file", Json());
  Json key = tls.value("key_file", Json());
  if (!cert.is_string() || !key.is_string() || cert.get<std::string>().empty() || key.get<std::string>().empty())
    return std::nullopt;
  std::error_code ec;
  if (!fs::exists(cert.get<std::string>(), ec) || !fs::exists(key.get<std::string>(), ec)) return std::nullopt;
  return TlsFiles{cert.get<std::string>(), key.get<std::string>()};
}

WebServer::WebServer(ConfigLoader& config, std::shared_ptr<Clock> clock)
    : config_(config),
      clock_(clock ? std::move(clock) : Clock::system()),
      app_(std::make_shared<http::App>()),
      schema_pass_(std::make_unique<db::SchemaPassOnce>()) {
  init_managers();
  create_app();
  register_lifecycle_handlers();
  register_bootstrap();
}

WebServer::~WebServer() {
  scalability_loop_.reset();
  if (gateway_) gateway_->stop();
}

void WebServer::set_scalability_ports(std::shared_ptr<ScalabilityPort> scalability,
                                      std::shared_ptr<ServiceCatalogPort> registry,
                                      std::shared_ptr<MetricsSummaryPort> metrics) {
  std::lock_guard lock(mu_);
  scalability_manager_ = std::move(scalability);
  service_registry_ = std::move(registry);
  metrics_collector_ = std::move(metrics);
}

void WebServer::init_managers() {
  web_config_ = section_of(config_, "web");
  Json h = web_config_.value("host", Json("0.0.0.0"));
  host_ = h.is_string() ? h.get<std::string>() : "0.0.0.0";
  port_ = int_of(web_config_.value("port", Json(5000)), 5000);
  debug_ = web_config_.value("debug", Json(false)) == Json(true);

  Json rules = config_.get("routing.rules", Json::array());
  Json with_ids = gateway::ensure_rule_ids(rules.is_array() ? rules : Json::array());
  if (with_ids != rules) {
    config_.set("routing.rules", with_ids);
    if (!config_.save()) logger_.error("Не удалось сохранить конфигурацию после назначения id правилам маршрутизации");
  }
  Json routing = section_of(config_, "routing");
  {
    std::lock_guard lock(mu_);
    Json ss = routing.value("static_services", Json::object());
    static_services_ = ss.is_object() ? ss : Json::object();
    Json ep = routing.value("error_pages", Json::object());
    error_pages_ = ep.is_object() ? ep : Json::object();
  }

  // The scalability manager and the tracer get their section as the loaded map itself, with
  // these keys set in it: a later write of the whole file stores them. A missing section stays
  // missing.
  config_.mutate([this](Json& tree) {
    if (!tree.is_object()) return;
    if (tree.contains("scalability") && tree["scalability"].is_object()) {
      tree["scalability"]["host"] = host_;
      tree["scalability"]["port"] = port_;
    }
    if (tree.contains("tracing") && tree["tracing"].is_object()) tree["tracing"]["service_name"] = "quillvane";
  });

  auth_service_ = std::make_shared<identity::AuthService>(clock_);
  attached_key_store_ = std::make_shared<AttachedKeyStore>(*this);
  unified_auth_manager_ = std::make_shared<identity::UnifiedAuthManager>(
      section_of(config_, "unified_auth"), identity::get_session_cookie_store(auth_service_), attached_key_store_,
      clock_);
  set_api_key_manager(std::make_shared<ops::APIKeyManager>(nullptr, clock_));
  rbac_manager_ = std::make_shared<identity::RBACManager>();
  mfa_manager_ = std::make_shared<identity::MFAManager>("Quillvane", clock_);
  api_versioning_ = std::make_shared<APIVersioning>(config_.get_all());
  tls_files_ = resolve_tls_files(section_of(config_, "data_security"));
  gateway_ = GatewayManagers::build(config_, clock_, host_, port_);
  // Public tokens share the admin side's signing key, lifetimes and revocation list.
  public_auth_service_ = std::make_shared<identity::PublicAuthService>(identity::PublicAuthServiceDeps{
      config_.get_all(), unified_auth_manager_->jwt_manager, auth_service_, mfa_manager_, nullptr, nullptr, clock_});
  Json audit = config_.get("data_security.audit", Json::object());
  audit_logger_ = std::make_shared<db::AuditLogger>(audit.is_object() ? audit : Json::object());
  admin_hook_manager_ = std::make_shared<admin::AdminHookManager>();
  plugin_routes_ = std::make_shared<admin::PluginRouteRegistry>();
  menu_manager_ = std::make_shared<admin::MenuManager>();
  plugin_port_hooks_ = std::make_shared<extensions::PluginPortHookRegistry>();
  plugin_port_manager_ = std::make_shared<extensions::PluginPortManager>(
      config_.get_all(), extensions::PluginPortManager::Services{
                             .audit = std::make_shared<extensions::PluginPortAuditWriter>(audit_logger_),
                             .metrics = gateway_ ? gateway_->metrics_collector : nullptr,
                             .app_factory = extensions::create_plugin_listener_app,
                             .hook_registry = plugin_port_hooks_,
                             .clock = clock_});
  alert_manager_ = std::make_shared<monitoring::AlertManager>(section_of(config_, "alerts"), clock_);

  data_encryption_ = std::make_shared<security::DataEncryption>(
      config_.get("data_security.encryption_at_rest", Json::object()), clock_);
  monitoring::NotificationsOptions notify;
  notify.encrypt_secret = [enc = data_encryption_](const std::string& v) { return enc->encrypt(v); };
  notify.decrypt_secret = [enc = data_encryption_](const std::string& v) { return enc->decrypt(v); };
  notify.clock = clock_;
  notifications_manager_ = std::make_shared<monitoring::NotificationsManager>(std::move(notify));
  benchmark_runs_ = std::make_shared<monitoring::BenchmarkRuns>(clock_);
}

void WebServer::set_app_manager(AppManager* app_manager) {
  app_manager_ = app_manager;
  if (app_manager)
    notifications_manager_->set_mail(
        make_notification_mail(identity::get_mail_gateway(app_manager->capability_registry_slot(), clock_)));
}

void WebServer::create_app() {
  app_->set_template_folder(get_web_templates_path());
  app_->set_static_folder(get_web_static_path());
  app_->enable_cors(http::CorsOptions{});  // also answers every OPTIONS before any hook or route

  std::string key;
  Json k = web_config_.value("secret_key", Json());
  if (k.is_string()) key = k.get<std::string>();
  if (key.empty()) key = RandomSource::secure()->hex(24);  // sessions then end with the process
  http::SessionSettings s;
  s.secret_key = key;
  s.http_only = true;
  s.same_site = "Lax";
  app_->set_session_settings(s);

  register_platform_port_guard(*app_, config_.get_all());
  register_public_api_access_guard(*app_, config_, attached_key_store_);
  // The rate limits of the database API, the mail API and the public authentication. They
  // keep their counts in memory, so they run on the io thread in front of the gateway routes
  // (a hook that must block throws http::NeedsWorkerThread before it changes anything).
  app_->before_request(
      [this](http::RequestContext& ctx) -> std::optional<http::Response> {
        for (auto& h : rate_limit_hooks_.read())
          if (auto r = h(ctx)) return r;
        return std::nullopt;
      },
      http::HookMode::nonblocking);
  add_rate_limit_hook(identity::mail_rate_limit_hook(identity::make_mail_rate_limiter(config_.get_all(), clock_)));
  // The audit of write calls made from the API Explorer; the hooks hand their writes to the
  // worker pool.
  app_->after_request(
      [this](http::RequestContext& ctx, http::Response& reply) {
        const auto& hooks = explorer_audit_hooks_.read();
        if (hooks.empty()) return;
        reply.settle_ready_fields();
        for (auto& h : hooks) h(ctx, reply);
      },
      http::HookMode::nonblocking, http::FieldUse::none);
  add_rate_limit_hook(identity::public_auth_rate_limit_hook(
      identity::make_public_auth_rate_limiter(config_.get_all(), clock_)));
}

void WebServer::add_rate_limit_hook(http::BeforeHook hook) {
  rate_limit_hooks_.update([&](auto& hooks) { hooks.push_back(std::move(hook)); return true; });
}

void WebServer::add_explorer_audit_hook(http::AfterHook hook) {
  explorer_audit_hooks_.update([&](auto& hooks) { hooks.push_back(std::move(hook)); return true; });
}

void WebServer::register_lifecycle_handlers() {
  http::before_serving_async(*app_, [this]() -> http::awaitable<void> { co_await before_serving(); });
}

http::awaitable<void> WebServer::before_serving() {
  if (before_serving_ran_.exchange(true)) co_return;
  http::Runtime* rt = http::Runtime::current();
  auto db_step = [this] { ensure_db(); };
  co_await rt->run_blocking(std::move(db_step));
  if (gateway_) {
    // The background loops run on this runtime: they stop when it is torn down.
    rt->at_teardown([g = gateway_] { g->stop(); });
    co_await gateway_->start_discovery();
  }
  auto later_steps = [this, rt] { before_serving_blocking_steps(rt); };
  co_await rt->run_blocking(std::move(later_steps));
  if (gateway_) {
    gateway_->start_resilience();
    gateway_->start_load();
    auto protocols = [g = gateway_] { g->start_protocols(); };
    co_await rt->run_blocking(std::move(protocols));
  }
}

void WebServer::before_serving_blocking_steps(http::Runtime* rt) {
  if (auto security = security_manager()) {
    try {
      security->initialize();
      register_security_middleware(*app_, security);
      logger_.info("Security Manager и SecurityMiddleware инициализированы");
    } catch (const std::exception& e) {
      logger_.error("Не удалось инициализировать Security Manager: %s", e.what());
    }
  }
  // The loops and timers below run on the background thread, off the io threads' requests.
  if (gateway_) gateway_->start_performance_monitoring(rt->background_executor());
  std::shared_ptr<ScalabilityPort> scalability;
  {
    std::lock_guard lock(mu_);
    scalability = scalability_manager_;
  }
  if (scalability) {
    try {
      scalability->start(rt->background_executor());
      logger_.info("Менеджер масштабируемости запущен");
      start_scalability_loop();
    } catch (const std::exception& e) {
      logger_.error("Не удалось запустить менеджер масштабируемости: %s", e.what());
    }
  }
}

std::shared_ptr<ScalabilityMetricsLoop> WebServer::make_scalability_loop() const {
  std::lock_guard lock(mu_);
  return std::make_shared<ScalabilityMetricsLoop>(scalability_manager_, service_registry_, metrics_collector_);
}

void WebServer::start_scalability_loop() {
  if (!runtime_) return;  // served without run_forever (tests): no background loop
  std::shared_ptr<ScalabilityMetricsLoop> loop = make_scalability_loop();
  http::Runtime* rt = runtime_.load();
  http::PeriodicTask::Options o;
  o.name = "scalability metrics";
  o.interval = std::chrono::seconds(30);
  o.run_immediately = false;
  o.clock = clock_;
  scalability_loop_ = std::make_unique<http::PeriodicTask>(
      rt->background_executor(), o, [rt, loop]() -> http::awaitable<void> {
        // Named first: GCC 12 destroys a lambda built inside a co_await expression twice.
        auto tick = [loop] { loop->tick(); };
        co_await rt->run_blocking(std::move(tick));
      });
  scalability_loop_->start();
}

void WebServer::register_bootstrap() {
  container_ = std::make_unique<AppContainer>(*this);
  register_blueprints();
  if (auto ports = base_route_ports(*app_)) ports->set_api_keys(std::make_shared<PublicKeyPrefixes>(*this));
  register_core_routes();
  register_component_static_routes(*app_, *this);
  if (gateway_) gateway_->attach(*this);
}

void WebServer::register_blueprints() {
  try {
    register_all_blueprints();
    blueprints_registered_ = true;
    logger_.info("Blueprints зарегистрированы успешно");
  } catch (const std::exception& e) {
    logger_.error("Ошибка при регистрации blueprints: %s", e.what());
    logger_.warning("Используется legacy метод регистрации маршрутов");
    register_legacy_routes();
  }
}

void WebServer::register_all_blueprints() {
  app_->set_attribute(identity::kWebserverInstanceKey, static_cast<identity::GuardHost*>(this));
  app_->context_processor([this](http::RequestContext& ctx) {
    Json vars = {{"app_version", std::string(kCoreVersion)}, {"csrf_token", ""}};
    try {
      Json v = config_.get("app.version", Json());
      if (v.is_string() && !v.get<std::string>().empty()) vars["app_version"] = v;
      if (ctx.session().get("authenticated") == Json(true)) vars["csrf_token"] = identity::ensure_csrf_token(ctx.session());
    } catch (const std::exception&) {
    }
    return vars;
  });
  for (const auto& a : area_blueprints()) {
    http::Blueprint bp = container_->build(a.name);
    app_->register_blueprint(bp);
  }
}

void WebServer::register_core_routes() {
  if (legacy_routes_registered_) return;
  register_legacy_routes();
}

void WebServer::register_legacy_routes() {
  if (legacy_routes_registered_) return;
  legacy_routes_registered_ = true;
  register_error_handlers(*app_, [this] { return error_pages(); });
  register_module_routes(*app_, [this] { return module_gateway_ptr(); });
  register_legacy_admin_routes(*app_, *this);
  register_secure_headers(*app_, config_);
}

Json WebServer::static_services() const {
  std::lock_guard lock(mu_);
  return static_services_;
}

Json WebServer::error_pages() const {
  std::lock_guard lock(mu_);
  return error_pages_;
}

void WebServer::set_routing_views(Json static_services, Json error_pages) {
  std::lock_guard lock(mu_);
  static_services_ = std::move(static_services);
  error_pages_ = std::move(error_pages);
}

void WebServer::set_module_gateway(std::shared_ptr<ModuleGateway> gateway) {
  std::lock_guard lock(mu_);
  module_gateway_ptr_.store(gateway.get(), std::memory_order_release);
  if (gateway) module_gateways_.push_back(std::move(gateway));
}

std::shared_ptr<ApiKeyValidator> WebServer::api_key_manager() const {
  std::lock_guard lock(mu_);
  return api_key_manager_;
}

void WebServer::set_api_key_manager(std::shared_ptr<ApiKeyValidator> v) {
  std::lock_guard lock(mu_);
  api_key_manager_ = std::move(v);
}

std::shared_ptr<SecurityChecks> WebServer::security_manager() const {
  std::lock_guard lock(mu_);
  return security_manager_;
}

void WebServer::set_security_manager(std::shared_ptr<SecurityChecks> s) {
  std::lock_guard lock(mu_);
  security_manager_ = std::move(s);
}

void WebServer::attach_database(std::shared_ptr<db::DatabaseManager> db) {
  std::lock_guard lock(mu_);
  if (db_ != db) schema_pass_->reset();
  db_ = std::move(db);
}

std::shared_ptr<db::DatabaseManager> WebServer::db_manager() const {
  std::lock_guard lock(mu_);
  return db_;
}

void WebServer::ensure_db() {
  std::shared_ptr<db::DatabaseManager> db;
  {
    std::lock_guard lock(ensure_mu_);
    db = db_manager();
    if (!db) {
      try {
        db = std::make_shared<db::DatabaseManager>(config_);
        Json r = db->connect();
        if (!r.value("success", false))
          logger_.warning("Не удалось подключиться к БД: %s", r.value("message", std::string()));
      } catch (const std::exception& e) {
        logger_.warning("Не удалось подключиться к БД: %s", e.what());
      }
      if (db) attach_database(db);
    }
  }
  if (!db) return;
  try {
    schema_pass_->ensure(*db);
  } catch (const std::exception& e) {
    logger_.warning("Не удалось проверить схему БД: %s", e.what());
  }
  if (app_manager_) {
    try {
      db::run_extension_schema_migrations(*db, app_manager_->migration_sources());
    } catch (const std::exception& e) {
      logger_.warning("Миграции расширений (модули/плагины): %s", e.what());
    }
  }
}

Json WebServer::live_config(std::string_view key, const Json& def) const { return config_.get(key, def); }

bool WebServer::admin_session_active(const std::string& session_id) {
  auto db = db_manager();
  return db && identity::admin_session_row_active(*db, session_id, utc_now(*clock_));
}

std::shared_ptr<identity::JWTAuthManager> WebServer::jwt_manager() const {
  return unified_auth_manager_ ? unified_auth_manager_->jwt_manager : nullptr;
}

void WebServer::post_background(std::function<void()> fn) {
  if (http::Runtime* rt = runtime_.load()) {
    rt->post_work(std::move(fn));
    return;
  }
  fn();
}

int WebServer::run_forever() {
  try {
    std::string cert = tls_files_ ? tls_files_->cert_file : std::string();
    std::string key = tls_files_ ? tls_files_->key_file : std::string();
    config_.reload();
    Json whole = config_.get_all();
    WebPortConfig pc = get_web_port_config(whole);
    if (whole.contains("web") && whole["web"].is_object()) web_config_ = whole["web"];
    host_ = pc.host;

    http::RuntimeOptions ro;
    ro.io_threads = int_of(web_config_.value("io_threads", Json(0)), 0);
    // Pinned only on cores set aside for the process (taskset, a cpuset).
    ro.pinning = http::IoPinning::reserved_cores;
    http::Runtime runtime(ro);
    runtime.handle_signals();
    runtime_ = &runtime;
    struct Detach {
      WebServer& ws;
      ~Detach() {
        ws.scalability_loop_.reset();
        ws.runtime_ = nullptr;
      }
    } detach{*this};
    if (pc.public_api_separate) {
      logger_.info("Запуск dual-port: admin %s:%s, public %s:%s", host_, pc.port, host_, pc.public_port);
      http::serve_listeners(runtime, app_, host_, {pc.port, pc.public_port}, cert, key, server_limits(web_config_));
    } else {
      logger_.info(tls_files_ ? "Запуск HTTPS сервера на %s:%s" : "Запуск HTTP сервера на %s:%s", host_, port_);
      http::serve_listeners(runtime, app_, host_, {port_}, cert, key, server_limits(web_config_));
    }
    logger_.info("Сервер остановлен пользователем");
    return 0;
  } catch (const std::exception& e) {
    logger_.error("Ошибка сервера: %s", e.what());
    return 1;
  }
}

}  // namespace qv::host
