#pragma once
// The plugin SDK: the base class every plugin extends, the gated context through which it
// reaches the core, and the entry points of a plugin shared object.
//
// A plugin is a shared object built against libquillvane_sdk.so (find_package(QuillvaneSDK)).
// It ends with one QV_PLUGIN line naming its class and its metadata as a JSON text:
//
//   class DemoPlugin : public qv::sdk::BasePlugin {
//    public:
//     using BasePlugin::BasePlugin;
//     qv::sdk::PluginMetadata get_metadata() const override { return qv::sdk::exported_metadata(); }
//     void start() override { ... register routes, middleware, hooks ... }
//   };
//   QV_PLUGIN(DemoPlugin, R"({"name": "demo", "version": "1.0.0", "permissions": ["register_routes"]})")
//
// The core reads that text without running the plugin (listings of plugins not loaded), builds
// one instance with a context holding no permissions to ask get_metadata, then the real one.
// Plugin code runs on the core's worker threads, never under a core lock; an exception it
// throws is caught where the core called it. Shared objects are never unloaded.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/audit.hpp"
#include "quillvane/capability.hpp"
#include "quillvane/crypto.hpp"
#include "quillvane/data.hpp"
#include "quillvane/errors.hpp"
#include "quillvane/files.hpp"
#include "quillvane/hooks.hpp"
#include "quillvane/http.hpp"
#include "quillvane/json.hpp"
#include "quillvane/mail.hpp"
#include "quillvane/port.hpp"
#include "quillvane/rbac.hpp"
#include "quillvane/sdk_api.hpp"
#include "quillvane/security.hpp"
#include "quillvane/services.hpp"

// Raised whenever the entry points or the layout of SDK types change incompatibly; the core
// refuses plugins built for another value.
#define QV_PLUGIN_ABI_VERSION 2

namespace qv::sdk {

inline constexpr std::string_view PLUGIN_SDK_API_VERSION = "1.0.0";

using qv::CapabilityProvider;
using qv::FilesPort;

enum class PluginStatus { loaded, started, stopped, error, disabled };
// "loaded", "started", "stopped", "error", "disabled".
const char* to_text(PluginStatus status);
std::optional<PluginStatus> plugin_status_from_text(std::string_view text);

struct PluginMetadata {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> dependencies;
  // Permission ids granted to the plugin's context.
  std::vector<std::string> permissions;
  std::optional<Json> config_schema;
  std::optional<std::string> core_version_min;

  Json to_json() const;
  // name and version are required texts (ValueError otherwise); other keys keep their defaults
  // when absent or of another type.
  static PluginMetadata from_json(const Json& value);
};

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// The plugin's logger ("Plugin.<name>"): lines go to the process log at its configured level
// and, while the plugin runs, to the plugin's log ring in the admin API (secrets masked).
class QV_SDK_API PluginLogger {
 public:
  virtual ~PluginLogger();
  virtual void log(LogLevel level, const std::string& message) = 0;
  void debug(const std::string& message) { log(LogLevel::debug, message); }
  void info(const std::string& message) { log(LogLevel::info, message); }
  void warning(const std::string& message) { log(LogLevel::warning, message); }
  void error(const std::string& message) { log(LogLevel::error, message); }
  void critical(const std::string& message) { log(LogLevel::critical, message); }
};

// The plugin's own timings and counters, shown by the plugins admin API.
class QV_SDK_API PluginMetrics {
 public:
  virtual ~PluginMetrics();
  virtual void record_execution_time(double seconds) = 0;
  virtual void record_hook_execution_time(const std::string& hook_name, double seconds) = 0;
  virtual void record_error() = 0;
  virtual void record_request() = 0;
};

// Times one piece of plugin work: at the end of the scope an execution time, then an error
// when an exception is leaving the scope, else a request. Never swallows the exception.
class PluginMetricsContext {
 public:
  explicit PluginMetricsContext(PluginMetrics& metrics)
      : metrics_(metrics), start_(std::chrono::steady_clock::now()), exceptions_(std::uncaught_exceptions()) {}
  ~PluginMetricsContext() {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    metrics_.record_execution_time(elapsed.count());
    if (std::uncaught_exceptions() > exceptions_) {
      metrics_.record_error();
    } else {
      metrics_.record_request();
    }
  }
  PluginMetricsContext(const PluginMetricsContext&) = delete;
  PluginMetricsContext& operator=(const PluginMetricsContext&) = delete;

 private:
  PluginMetrics& metrics_;
  std::chrono::steady_clock::time_point start_;
  int exceptions_;
};

// A route handler: the request in, the reply out. Its name (endpoint) and description
// (OpenAPI summary) are given beside it.
using RouteHandler = std::function<Response(Request& request)>;
struct HandlerInfo {
  std::string name;
  std::string description;
};

// Middleware. In the "before" position `reply` is null and a returned reply answers the
// request in place of its route; in any other position it runs after the route with the
// outgoing reply, and a returned reply replaces it. Nothing returned lets the request go on.
// A reply with status 429 counts as blocked in the plugin's metrics.
using Middleware = std::function<std::optional<Response>(Request& request, const Response* reply)>;

// A background task runs on a thread of its own until it returns; it should return soon after
// a stop is requested (the plugin stops or is unloaded).
using BackgroundTask = std::function<void(std::stop_token stop)>;

// One statement of the plugin's own schema, run at every start after the core's.
struct SchemaMigration {
  std::string description;
  std::string sql;
};

// The plugin's gate to the core. Every operation that needs a permission checks it first and
// raises PermissionError "Plugin <name> does not have '<permission>' permission" before
// anything else. Permissions: register_routes (the three route operations), register_middleware,
// register_capability, access_capabilities (get_capability), access_service_registry,
// access_metrics, access_database (get_database_manager, get_plugin_data_access), manage_schema.
class QV_SDK_API PluginContext {
 public:
  virtual ~PluginContext();

  virtual const std::string& plugin_name() const = 0;
  // The permission ids of the plugin's metadata, sorted, without repeats.
  virtual std::vector<std::string> permissions() const = 0;
  virtual bool has_permission(std::string_view permission) const = 0;
  // The plugin's directory; nothing for a built-in plugin.
  virtual std::optional<std::string> plugin_path() const = 0;
  // A copy of `plugins.<name>` of the configuration (an empty object when absent). A copy and
  // not the live tree, which other threads change.
  virtual Json get_config() const = 0;
  virtual PluginLogger& get_logger() = 0;

  // Admin panel hooks and zone contents; they stay registered after a stop or unload.
  // UnavailableError when the core has no admin hook manager.
  virtual void register_admin_hook(const std::string& hook_name, HookHandler handler, int priority = 10) = 0;
  virtual void register_injection_zone(const std::string& zone, const std::string& content,
                                       const std::optional<std::string>& component_path = std::nullopt,
                                       int priority = 10,
                                       const std::optional<std::vector<std::string>>& permissions = std::nullopt) = 0;

  // Capabilities ("mail", "files", ...): removed when the plugin stops.
  virtual void register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider) = 0;
  // Nothing when no provider has that name.
  virtual std::shared_ptr<CapabilityProvider> get_capability(const std::string& name) = 0;

  // Routes: "/api/plugins/<name>" + path, "/api/v1/admin/<name>" + path (signed-in users only)
  // and "/api/module/<name>" + path, the path appended as given. methods empty: GET. The
  // permissions are recorded for the OpenAPI document; a handler checks rights itself with
  // require_admin / require_permission. UnavailableError without a web server.
  virtual void register_route(const std::string& path, const HandlerInfo& info, RouteHandler handler,
                              const std::vector<std::string>& methods = {},
                              const std::optional<std::vector<std::string>>& permissions = std::nullopt) = 0;
  virtual void register_admin_route(const std::string& path, const HandlerInfo& info, RouteHandler handler,
                                    const std::vector<std::string>& methods = {},
                                    const std::optional<std::vector<std::string>>& permissions = std::nullopt) = 0;
  virtual void register_public_route(const std::string& path, const HandlerInfo& info, RouteHandler handler,
                                     const std::vector<std::string>& methods = {}) = 0;

  // The core's own checks for a request of a plugin route: a signed-in administrator, or a
  // signed-in user whose role grants the permission. The refusal reply (401 or 403), or nothing
  // when the request may go on.
  virtual std::optional<Response> require_admin(Request& request) = 0;
  virtual std::optional<Response> require_permission(Request& request, const std::string& permission_id) = 0;

  // Attached once per position; registering again replaces the function. Silent while the
  // plugin is stopped or its configuration has `enabled` false.
  virtual void register_middleware(Middleware middleware, const std::string& position = "before") = 0;
  // Stopped (stop requested) when the plugin stops.
  virtual void register_background_task(BackgroundTask task) = 0;
  // Bookkeeping of the plugin's own scheduled jobs: the entry id, and how many entries whose
  // job id begins with the prefix were switched off.
  virtual std::string register_scheduled_job(const std::string& job_id) = 0;
  virtual int deactivate_scheduled_jobs(const std::string& prefix = {}) = 0;

  virtual std::shared_ptr<ServiceRegistry> get_service_registry() = 0;
  virtual std::shared_ptr<MetricsCollector> get_metrics_collector() = 0;
  virtual std::shared_ptr<DatabaseManager> get_database_manager() = 0;
  virtual std::shared_ptr<SchemaService> get_schema_service() = 0;

  // The handler of the plugin's listener ports (replacing an earlier one) and its port hooks
  // ("on_listener_start", "on_listener_stop", "validate_listener_metadata",
  // "authorize_port_operation"; ValueError "Unknown port hook: <name>" otherwise).
  virtual void register_port_handler(PortHandler handler) = 0;
  virtual void register_port_hook(const std::string& hook_name, PortHook handler) = 0;

  // Declares tables of the plugin's own (names: a letter or "_", then letters, digits, "_").
  virtual void register_data_tables(const std::vector<std::string>& tables) = 0;
  // Built on first use with the tables declared so far, then the same service.
  virtual std::shared_ptr<PluginDataAccessService> get_plugin_data_access() = 0;

  // Shared services of the core.
  virtual std::shared_ptr<AuditLogger> get_audit_logger() = 0;
  virtual std::shared_ptr<DataEncryption> get_data_encryption() = 0;
  virtual std::shared_ptr<const RBACManager> get_rbac_manager() = 0;
  virtual std::shared_ptr<const HtmlSanitizer> get_html_sanitizer() = 0;
  virtual PluginMetrics& get_plugin_metrics() = 0;
};

class QV_SDK_API BasePlugin {
 public:
  explicit BasePlugin(PluginContext& context);
  virtual ~BasePlugin();
  BasePlugin(const BasePlugin&) = delete;
  BasePlugin& operator=(const BasePlugin&) = delete;

  // Needs no permission: the core asks it with a context holding none.
  virtual PluginMetadata get_metadata() const = 0;
  // Takes the metadata and `plugins.<name>` and sets "loaded"; false (status "error", logged)
  // when that fails.
  virtual bool initialize();
  // False only when the configuration holds `enabled` with a false value (false, null, 0, "").
  bool is_enabled() const;
  // The first step of a start: false when enabled; otherwise logs "<label> plugin is disabled"
  // and answers true.
  bool skip_if_disabled(const std::string& label = {});
  // Registers the plugin's routes, middleware, hooks, capabilities, port handler and tasks.
  virtual void start() = 0;
  // on_stop, then "stopped".
  virtual void stop();
  // stop, initialize, start.
  virtual void reload();
  // The configuration now held (config()) is acceptable.
  virtual bool validate_config();
  virtual std::vector<SchemaMigration> get_schema_migrations();
  // Longer initialisation, once, after every plugin has started (connections, warm-up).
  virtual void initialize_async();

  // An admin hook name goes to the admin hook manager; "before_request", "after_request",
  // "before_response" and "on_error" are kept in the plugin's lists (the core runs none of
  // them); another name raises ValueError "Unknown hook name: <name>".
  void register_hook(const std::string& hook_name, HookHandler handler, int priority = 10);
  std::vector<HookHandler> get_hooks(const std::string& hook_name) const;
  // {"name", "version", "status", "config"}.
  Json get_status() const;

  PluginContext& context() const { return context_; }
  std::optional<PluginMetadata> metadata() const;
  PluginStatus status() const { return status_.load(std::memory_order_acquire); }
  void set_status(PluginStatus status) { status_.store(status, std::memory_order_release); }
  // A copy of the configuration held.
  Json config() const;
  // Used by the core: replaces the configuration, or merges top-level keys into it.
  void set_config(Json config);
  void merge_config(const Json& changes);

 protected:
  // Clean-up of plugin state at stop and unload.
  virtual void on_stop();

 private:
  std::string display_name() const;

  PluginContext& context_;
  std::atomic<PluginStatus> status_{PluginStatus::loaded};
  mutable std::mutex mu_;
  std::optional<PluginMetadata> metadata_;
  Json config_ = Json::object();
  std::map<std::string, std::vector<HookHandler>> request_hooks_;
};

}  // namespace qv::sdk

// The entry points. qv_plugin_metadata is plain data: the core reads it from the file without
// loading it.
extern "C" {
using qv_plugin_abi_version_fn = int (*)();
using qv_plugin_create_fn = qv::sdk::BasePlugin* (*)(qv::sdk::PluginContext* context);
extern __attribute__((visibility("default"))) const char qv_plugin_metadata[];
}

namespace qv::sdk {
// The metadata text of the QV_PLUGIN line of this plugin.
inline PluginMetadata exported_metadata() { return PluginMetadata::from_json(Json::parse(qv_plugin_metadata)); }
}  // namespace qv::sdk

#define QV_PLUGIN(PluginClass, metadata_json)                                                                \
  extern "C" __attribute__((visibility("default"), used)) const char qv_plugin_metadata[] = metadata_json;   \
  extern "C" __attribute__((visibility("default"))) int qv_plugin_abi_version() { return QV_PLUGIN_ABI_VERSION; } \
  extern "C" __attribute__((visibility("default"))) qv::sdk::BasePlugin* qv_plugin_create(                   \
      qv::sdk::PluginContext* context) {                                                                     \
    return new PluginClass(*context);                                                                        \
  }
