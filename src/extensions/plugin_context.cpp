/*
 * Gives a plugin its access to the host: routes, hooks, middleware, tasks, jobs, data and shared
 * services. Most methods look up the web side, the database or the plugin manager at the moment of
 * the call and throw UnavailableError when it is missing; several first check a permission given
 * at construction. Callables handed to the host carry a shared pointer to the plugin instance, so
 * bind_instance has to run before the plugin registers anything. The three route methods meet in
 * add_route and differ in prefix, login guard and permission list. mu_ guards the instance
 * pointer, the table names and the data access service.
 */
#include "extensions/plugin_context.hpp"

#include "admin/admin_hook_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "extensions/plugin_data_access_service.hpp"
#include "extensions/plugin_environment.hpp"
#include "extensions/plugin_http_adapter.hpp"
#include "extensions/plugin_metrics_collector.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "extensions/plugin_resource_registry.hpp"
#include "extensions/plugin_service_adapters.hpp"
#include "http/app.hpp"
#include "identity/request_guards.hpp"
#include "kernel/api_envelope.hpp"
#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/sql_safety.hpp"

namespace qv::extensions {

namespace {

// Converts by number, so both enums must give the same value to the same level.
LogLevel core_level(sdk::LogLevel level) { return static_cast<LogLevel>(static_cast<int>(level)); }

class ContextLogger : public sdk::PluginLogger {
 public:
  explicit ContextLogger(Logger log) : log_(std::move(log)) {}
  void log(sdk::LogLevel level, const std::string& message) override {
    // Tests the level first, so a message below the logger's threshold goes no further.
    if (log_.enabled_for(core_level(level))) log_.log(core_level(level), false, message, {}, {});
  }

 private:
  Logger log_;
};

// The plugin's own series in its manager's collector (nothing recorded without a manager).
class ContextMetrics : public sdk::PluginMetrics {
 public:
  ContextMetrics(std::string plugin, std::weak_ptr<PluginRuntime> runtime)
      : plugin_(std::move(plugin)), runtime_(std::move(runtime)) {}
  void record_execution_time(double seconds) override {
    if (auto m = collector()) m->record_execution_time(plugin_, seconds);
  }
  void record_hook_execution_time(const std::string& hook_name, double seconds) override {
    if (auto m = collector()) m->record_hook_execution_time(plugin_, hook_name, seconds);
  }
  void record_error() override {
    if (auto m = collector()) m->record_error(plugin_);
  }
  void record_request() override {
    if (auto m = collector()) m->record_request(plugin_);
  }

 private:
  // Looks the manager up at each call through a weak pointer, so these metrics do not keep it
  // alive. The shared pointer returned holds the collector for the length of one recording.
  std::shared_ptr<PluginMetricsCollector> collector() const {
    auto rt = runtime_.lock();
    return rt ? rt->metrics_collector() : nullptr;
  }
  std::string plugin_;
  std::weak_ptr<PluginRuntime> runtime_;
};

http::Response error_reply(const ApiEnvelope& e) { return http::Response::json(e.body, e.status_code); }

// Used by the guards below when a request carries no host context to check a login against.
http::Response unauthorized() {
  return error_reply(api_error("Authentication required", {.code = "unauthorized", .status_code = 401}));
}

// Text of blanks alone gives an empty string. In "  ab " the first kept position is 2 and the last
// is 3, so 3 - 2 + 1 = 2 characters are taken.
std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Plugin "shop", handler "list items" and number 3 give "shop_list_items_3". Only ASCII letters,
// digits and the underscore survive, and each byte of any other character becomes one underscore.
// The number keeps "a-b" and "a_b" apart, which read the same after the replacement.
std::string plugin_endpoint_name(const std::string& plugin, const std::string& handler_name, int number) {
  std::string safe = handler_name;
  for (char& c : safe) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) c = '_';
  }
  return plugin + "_" + safe + "_" + std::to_string(number);
}

// Members are initialised in the order of their declaration: name_ has to come before core_log_
// and metrics_, core_log_ before logger_, and runtime_ before metrics_, because the later ones
// read the earlier ones.
PluginContextImpl::PluginContextImpl(std::string plugin_name, const std::vector<std::string>& permissions,
                                     std::optional<std::string> plugin_path,
                                     std::shared_ptr<PluginEnvironment> environment,
                                     std::weak_ptr<PluginRuntime> runtime)
    : name_(std::move(plugin_name)),
      permissions_(permissions.begin(), permissions.end()),
      plugin_path_(std::move(plugin_path)),
      env_(std::move(environment)),
      runtime_(std::move(runtime)),
      core_log_("Plugin." + name_),
      logger_(std::make_unique<ContextLogger>(core_log_)),
      metrics_(std::make_unique<ContextMetrics>(name_, runtime_)) {}

PluginContextImpl::~PluginContextImpl() = default;

// Callables registered before this call would capture an empty owner and so not hold the instance.
void PluginContextImpl::bind_instance(const std::shared_ptr<sdk::BasePlugin>& instance) {
  std::lock_guard lock(mu_);
  instance_ = instance;
}

// Null before bind_instance and after the instance is gone. It takes mu_, so it must not be called
// with that lock held.
std::shared_ptr<sdk::BasePlugin> PluginContextImpl::owner() const {
  std::lock_guard lock(mu_);
  return instance_.lock();
}

std::vector<std::string> PluginContextImpl::permissions() const {
  return std::vector<std::string>(permissions_.begin(), permissions_.end());
}

bool PluginContextImpl::has_permission(std::string_view permission) const {
  return permissions_.count(std::string(permission)) != 0;
}

// Gated methods call this first, so a refusal leaves nothing half registered.
void PluginContextImpl::check_permission(std::string_view permission) const {
  if (!has_permission(permission))
    throw sdk::PermissionError("Plugin " + name_ + " does not have '" + std::string(permission) + "' permission");
}

// Returns a copy of the plugin's own section, plugins.<name>. A missing section, or a value that
// is not an object at either level, gives an empty object, so callers can look up keys without
// testing the type.
Json PluginContextImpl::get_config() const {
  Json plugins = env_->config().get("plugins", Json::object());
  if (!plugins.is_object()) return Json::object();
  auto it = plugins.find(name_);
  return it != plugins.end() && it->is_object() ? *it : Json::object();
}

// The reference belongs to this context and is valid only as long as the context lives.
sdk::PluginLogger& PluginContextImpl::get_logger() { return *logger_; }

void PluginContextImpl::register_admin_hook(const std::string& hook_name, sdk::HookHandler handler, int priority) {
  auto web = env_->web();
  if (!web || !web->admin_hooks) throw sdk::UnavailableError("Admin hook manager не доступен");
  // The body does not use owner; capturing it keeps the plugin instance alive while the hook
  // manager holds the callable, since the handler may refer to the instance. The other
  // registrations below wrap their callables for the same reason.
  sdk::HookHandler held = [owner = owner(), handler = std::move(handler)](const Json& payload) {
    return handler(payload);
  };
  web->admin_hooks->register_hook(hook_name, std::move(held), priority, name_, {}, Json::object());
}

void PluginContextImpl::register_injection_zone(const std::string& zone, const std::string& content,
                                                const std::optional<std::string>& component_path, int priority,
                                                const std::optional<std::vector<std::string>>& permissions) {
  auto web = env_->web();
  if (!web || !web->admin_hooks) throw sdk::UnavailableError("Admin hook manager не доступен");
  // An absent permission list is passed on as an empty one. The content is plain text, so no
  // instance has to be held here.
  web->admin_hooks->register_injection_zone_content(zone, content, component_path, priority, name_, {},
                                                    permissions.value_or(std::vector<std::string>{}));
}

void PluginContextImpl::register_capability(const std::string& name,
                                            std::shared_ptr<sdk::CapabilityProvider> provider) {
  check_permission("register_capability");
  // The plugin's name goes along as owner, so the plugin cannot register under another's name.
  env_->capabilities()->register_capability(name, std::move(provider), name_);
}

std::shared_ptr<sdk::CapabilityProvider> PluginContextImpl::get_capability(const std::string& name) {
  check_permission("access_capabilities");
  // Without a registry the answer is null, the only missing service here that does not raise
  // UnavailableError through a check of its own.
  return env_->capabilities() ? env_->capabilities()->get(name) : nullptr;
}

// Common path of the three route methods: checks the permission, wraps the handler, mounts it on
// the application and then enters it in the plugin route registry. The order matters, because the
// last step is optional and must not undo a mounted route.
void PluginContextImpl::add_route(const char* prefix, const std::string& path, const sdk::HandlerInfo& info,
                                  sdk::RouteHandler handler, const std::vector<std::string>& methods,
                                  const std::optional<std::vector<std::string>>& permissions, bool guarded) {
  check_permission("register_routes");
  // No slash is added between name and path: prefix "/api/plugins/", plugin "shop" and path
  // "/items" give "/api/plugins/shop/items", so the path should bring its own.
  std::string full = prefix + name_ + path;
  auto web = env_->web();
  if (!web || !web->app) throw sdk::UnavailableError("Web server is not available");
  // The counter goes up before use, so the first route of a context gets number 1 and two routes
  // of one handler get different endpoint names.
  std::string endpoint = plugin_endpoint_name(name_, info.name, ++route_counter_);
  std::vector<std::string> route_methods = methods.empty() ? std::vector<std::string>{"GET"} : methods;

  auto fn = std::make_shared<const sdk::RouteHandler>(std::move(handler));
  // Holds everything by value, as it can be called long after this method returns; owner keeps the
  // instance alive behind fn.
  http::Handler h = [fn, owner = owner(), log = core_log_, endpoint](http::RequestContext& ctx) -> http::Response {
    sdk::HostRequest host{ctx};
    sdk::Request request = to_sdk_request(ctx, host);
    try {
      return to_http_response((*fn)(request));
    } catch (const sdk::SdkError& e) {
      log.error("Route %s failed: %s: %s", endpoint, e.code(), e.what());
      return error_reply(api_error("Internal Server Error", {.code = e.code(), .status_code = 500}));
    } catch (const std::exception& e) {
      // Leaves the try without returning, so this case and the one below share the general 500
      // after it.
      log.error("Route %s failed: %s", endpoint, e.what());
    } catch (...) {
      log.error("Route %s failed: %s", endpoint, "unknown error");
    }
    return error_reply(api_error("Internal Server Error", {.code = "internal_error", .status_code = 500}));
  };
  // Wraps the finished handler, so the login check runs before the request is converted and before
  // plugin code is reached.
  if (guarded) h = identity::login_required(std::move(h));
  // Turns the application's refusal into the SDK's own error type, which is the one plugins are
  // built to catch.
  try {
    web->app->route(full, route_methods, std::move(h), endpoint);
  } catch (const std::invalid_argument& e) {
    throw sdk::ValueError(e.what());
  }
  core_log_.info("Registered route: %s", full);

  // The kind follows from the prefix: "/api/plugins/" gives "plugin", "/api/module/" gives
  // "public", and any other value gives "admin". A new prefix would need its own case here.
  std::string kind = std::string(prefix) == "/api/plugins/" ? "plugin" : std::string(prefix) == "/api/module/" ? "public" : "admin";
  // The route already answers at this point; without a registry it is just not listed.
  if (!web->plugin_routes) return;
  try {
    // A public route is entered without permissions. The description goes in twice, trimmed as the
    // short text and unchanged as the long one.
    web->plugin_routes->register_plugin_route(name_, full, route_methods, kind == "public" ? std::nullopt : permissions,
                                              trimmed(info.description), info.description, kind);
  } catch (const std::exception& e) {
    // Only a warning, because the route itself is mounted and works without its entry.
    core_log_.warning("OpenAPI plugin route registration failed: %s", e.what());
  }
}

void PluginContextImpl::register_route(const std::string& path, const sdk::HandlerInfo& info, sdk::RouteHandler handler,
                                       const std::vector<std::string>& methods,
                                       const std::optional<std::vector<std::string>>& permissions) {
  add_route("/api/plugins/", path, info, std::move(handler), methods, permissions, false);
}

// The last argument puts the handler behind login_required. Plugin "shop" with path "/stats"
// answers at "/api/v1/admin/shop/stats".
void PluginContextImpl::register_admin_route(const std::string& path, const sdk::HandlerInfo& info,
                                             sdk::RouteHandler handler, const std::vector<std::string>& methods,
                                             const std::optional<std::vector<std::string>>& permissions) {
  add_route("/api/v1/admin/", path, info, std::move(handler), methods, permissions, true);
}

// Takes no permission list, so none can be given for a route of this kind.
void PluginContextImpl::register_public_route(const std::string& path, const sdk::HandlerInfo& info,
                                              sdk::RouteHandler handler, const std::vector<std::string>& methods) {
  add_route("/api/module/", path, info, std::move(handler), methods, std::nullopt, false);
}

// An empty result means the request may go on; otherwise the plugin must return the given response
// itself. The login is tested before the role, so a caller who is not logged in gets the login
// refusal and not the 403.
std::optional<sdk::Response> PluginContextImpl::require_admin(sdk::Request& request) {
  http::RequestContext* ctx = host_context(request);
  if (!ctx) return to_sdk_response(unauthorized());
  if (auto refused = identity::login_refusal(*ctx)) return to_sdk_response(*refused);
  // A true result here means refusal, not that the caller is an administrator; turning the test
  // round would let the wrong callers through.
  if (identity::admin_only(*ctx))
    return to_sdk_response(error_reply(api_error("Недостаточно прав", {.code = "forbidden", .status_code = 403})));
  return std::nullopt;
}

// Same contract and order as require_admin, but the last refusal is the one permission_refusal
// builds for the given permission.
std::optional<sdk::Response> PluginContextImpl::require_permission(sdk::Request& request,
                                                                   const std::string& permission_id) {
  http::RequestContext* ctx = host_context(request);
  if (!ctx) return to_sdk_response(unauthorized());
  if (auto refused = identity::login_refusal(*ctx)) return to_sdk_response(*refused);
  if (auto refused = identity::permission_refusal(*ctx, permission_id)) return to_sdk_response(*refused);
  return std::nullopt;
}

void PluginContextImpl::register_middleware(sdk::Middleware middleware, const std::string& position) {
  check_permission("register_middleware");
  auto web = env_->web();
  if (!web || !web->app) throw sdk::UnavailableError("Web server is not available");
  auto rt = runtime();
  if (!rt) throw sdk::UnavailableError("Plugin manager is not available");
  // Handed over before the middleware is added, so the registry has the manager's current
  // collector by the time requests pass through.
  rt->resource_registry().set_metrics_collector(rt->metrics_collector());
  // The reply pointer is passed on untouched, so the middleware itself has to deal with a null
  // one.
  sdk::Middleware held = [owner = owner(), middleware = std::move(middleware)](sdk::Request& r,
                                                                               const sdk::Response* reply) {
    return middleware(r, reply);
  };
  // Finds the instance by name at each call instead of holding it, so it gives the one loaded at
  // that moment, or null once the manager is gone.
  InstanceGetter instance = [weak = runtime_, name = name_]() -> std::shared_ptr<sdk::BasePlugin> {
    auto r = weak.lock();
    return r ? r->loaded_instance(name) : nullptr;
  };
  rt->resource_registry().register_middleware(name_, std::move(held), position, *web->app, std::move(instance));
  core_log_.info("Registered %s middleware", position);
}

// Without a plugin manager the task is dropped silently, whereas the job methods below throw.
void PluginContextImpl::register_background_task(sdk::BackgroundTask task) {
  auto rt = runtime();
  if (!rt) return;
  // The stop token is passed straight on; a task that does not watch it will not notice a request
  // to stop.
  rt->resource_registry().register_background_task(
      name_, [owner = owner(), task = std::move(task)](std::stop_token stop) { task(stop); });
}

// The job is filed under the plugin's own name, and the caller gets back the id the registry
// returns, which it should use from then on.
std::string PluginContextImpl::register_scheduled_job(const std::string& job_id) {
  auto rt = runtime();
  if (!rt) throw sdk::UnavailableError("Plugin manager is not available");
  return rt->resource_registry().register_scheduled_job(name_, job_id);
}

// The plugin chooses the prefix only; the owner passed to the registry is fixed to its own name.
int PluginContextImpl::deactivate_scheduled_jobs(const std::string& prefix) {
  auto rt = runtime();
  if (!rt) throw sdk::UnavailableError("Plugin manager is not available");
  return rt->resource_registry().deactivate_scheduled_jobs(name_, prefix);
}

// Two checks give two messages, so a missing web server can be told from one without a registry.
// The plugin gets a port around the host's registry rather than the registry itself.
std::shared_ptr<sdk::ServiceRegistry> PluginContextImpl::get_service_registry() {
  check_permission("access_service_registry");
  auto web = env_->web();
  if (!web) throw sdk::UnavailableError("Web server is not available");
  if (!web->service_registry) throw sdk::UnavailableError("Service registry is not available");
  return service_registry_port(web->service_registry);
}

std::shared_ptr<sdk::MetricsCollector> PluginContextImpl::get_metrics_collector() {
  check_permission("access_metrics");
  auto web = env_->web();
  if (!web) throw sdk::UnavailableError("Web server is not available");
  if (!web->metrics_collector) throw sdk::UnavailableError("Metrics collector is not available");
  return metrics_collector_port(web->metrics_collector);
}

// The database comes from the environment and not from the web side, so this works without a web
// server.
std::shared_ptr<sdk::DatabaseManager> PluginContextImpl::get_database_manager() {
  check_permission("access_database");
  auto db = env_->database();
  if (!db) throw sdk::UnavailableError("Database manager is not available");
  return database_manager_port(std::move(db));
}

// Unlike the registry, metrics and database getters, this returns the host's service object
// directly, without a port around it.
std::shared_ptr<sdk::SchemaService> PluginContextImpl::get_schema_service() {
  check_permission("manage_schema");
  auto web = env_->web();
  if (!web || !web->schema_service) throw sdk::UnavailableError("Schema service is not available");
  return web->schema_service;
}

void PluginContextImpl::register_port_handler(sdk::PortHandler handler) {
  auto web = env_->web();
  if (!web || !web->port_hooks) throw sdk::UnavailableError("Plugin port manager is not available");
  // The handler's result goes back to the port manager, so the wrapper must return it; the port
  // hook below discards whatever its handler gives.
  web->port_hooks->register_port_handler(
      name_, [owner = owner(), handler = std::move(handler)](sdk::PortCall& call) { return handler(call); });
}

void PluginContextImpl::register_port_hook(const std::string& hook_name, sdk::PortHook handler) {
  auto web = env_->web();
  if (!web || !web->port_hooks) throw sdk::UnavailableError("Plugin port manager is not available");
  web->port_hooks->register_hook(name_, hook_name,
                                 [owner = owner(), handler = std::move(handler)](const Json& args) { handler(args); });
}

// Checks all names before adding one, so a refused name leaves the set as it was. Repeated names
// have no effect. Register every table before the first get_plugin_data_access call, which builds
// its service from this set.
void PluginContextImpl::register_data_tables(const std::vector<std::string>& tables) {
  for (const auto& t : tables)
    if (!is_plain_identifier(t)) throw sdk::ValueError("Invalid table name: " + t);
  std::lock_guard lock(mu_);
  data_tables_.insert(tables.begin(), tables.end());
}

std::set<std::string> PluginContextImpl::data_tables() const {
  std::lock_guard lock(mu_);
  return data_tables_;
}

// mu_ is held from the check to the creation, so two threads asking at once get the same service.
// When the database is missing nothing is stored, and a later call tries again.
std::shared_ptr<sdk::PluginDataAccessService> PluginContextImpl::get_plugin_data_access() {
  check_permission("access_database");
  std::lock_guard lock(mu_);
  if (data_tables_.empty()) throw sdk::SdkError("No data tables registered. Call register_data_tables() first.");
  if (!data_access_) {
    auto db = env_->database();
    if (!db) throw sdk::UnavailableError("Database manager is not available");
    data_access_ = std::make_shared<PluginDataAccessService>(std::move(db), name_, data_tables_);
  }
  return data_access_;
}

std::shared_ptr<sdk::AuditLogger> PluginContextImpl::get_audit_logger() {
  auto web = env_->web();
  if (!web || !web->audit_logger) throw sdk::UnavailableError("Audit logger is not available");
  return audit_logger_port(web->audit_logger);
}

std::shared_ptr<sdk::DataEncryption> PluginContextImpl::get_data_encryption() {
  auto web = env_->web();
  if (!web || !web->data_encryption) throw sdk::UnavailableError("Data encryption is not available");
  return web->data_encryption;
}

// Needs neither web side nor permission entry, so unlike its neighbours it has no unavailable case
// of its own.
std::shared_ptr<const sdk::RBACManager> PluginContextImpl::get_rbac_manager() { return rbac_manager_port(); }

std::shared_ptr<const sdk::HtmlSanitizer> PluginContextImpl::get_html_sanitizer() { return html_sanitizer_port(); }

// Belongs to this context like the logger; a plugin must not keep the reference beyond it.
sdk::PluginMetrics& PluginContextImpl::get_plugin_metrics() { return *metrics_; }

}  // namespace qv::extensions
