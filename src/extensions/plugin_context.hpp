/*
 * Declares the object that stands between one plugin and the core, along with the small interface
 * it needs from the plugin manager. It holds both the manager and the plugin instance through weak
 * pointers, so it keeps neither alive, and code that locks either pointer has to cope with null.
 * The instance is built with the context and so cannot exist when the context is constructed,
 * which is why bind_instance supplies it in a later step. Declared tables, the bound instance and
 * the route counter can change after construction, from whichever thread makes the call.
 */
#pragma once
// The context of one plugin: the SDK's gate to the core. Each gated operation checks the
// plugin's permission first. Callables a plugin registers are wrapped so that they hold the
// plugin's instance, run only on worker threads and never let the plugin's exceptions loose.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/logger.hpp"
#include "quillvane/plugin.hpp"

namespace qv::extensions {

// Forward declarations are enough here, since these types appear below only behind references and
// shared pointers.
class PluginEnvironment;
class PluginMetricsCollector;
class PluginResourceRegistry;

// What a context needs of its plugin manager.
class PluginRuntime {
 public:
  virtual ~PluginRuntime() = default;
  // A reference carries no ownership, so keep the shared_ptr obtained from the context's runtime()
  // while using the registry.
  virtual PluginResourceRegistry& resource_registry() = 0;
  virtual const std::shared_ptr<PluginMetricsCollector>& metrics_collector() = 0;
  // The plugin's current instance in the manager's map, or null.
  virtual std::shared_ptr<sdk::BasePlugin> loaded_instance(const std::string& name) = 0;
};

// "<plugin>_<handler name with characters outside A-Z a-z 0-9 _ as _>_<number>".
std::string plugin_endpoint_name(const std::string& plugin, const std::string& handler_name, int number);

// The mutex, the atomic and the unique_ptr members make a context impossible to copy, so it has to
// be shared by pointer or reference.
class PluginContextImpl : public sdk::PluginContext {
 public:
  // runtime may be empty (no plugin manager); plugin_path is empty for built-in plugins.
  PluginContextImpl(std::string plugin_name, const std::vector<std::string>& permissions,
                    std::optional<std::string> plugin_path, std::shared_ptr<PluginEnvironment> environment,
                    std::weak_ptr<PluginRuntime> runtime);
  ~PluginContextImpl() override;

  // The instance built with this context: registered callables hold it.
  void bind_instance(const std::shared_ptr<sdk::BasePlugin>& instance);

  const std::string& plugin_name() const override { return name_; }
  std::vector<std::string> permissions() const override;
  bool has_permission(std::string_view permission) const override;
  std::optional<std::string> plugin_path() const override { return plugin_path_; }
  Json get_config() const override;
  sdk::PluginLogger& get_logger() override;

  void register_admin_hook(const std::string& hook_name, sdk::HookHandler handler, int priority) override;
  void register_injection_zone(const std::string& zone, const std::string& content,
                               const std::optional<std::string>& component_path, int priority,
                               const std::optional<std::vector<std::string>>& permissions) override;
  void register_capability(const std::string& name, std::shared_ptr<sdk::CapabilityProvider> provider) override;
  std::shared_ptr<sdk::CapabilityProvider> get_capability(const std::string& name) override;

  void register_route(const std::string& path, const sdk::HandlerInfo& info, sdk::RouteHandler handler,
                      const std::vector<std::string>& methods,
                      const std::optional<std::vector<std::string>>& permissions) override;
  void register_admin_route(const std::string& path, const sdk::HandlerInfo& info, sdk::RouteHandler handler,
                            const std::vector<std::string>& methods,
                            const std::optional<std::vector<std::string>>& permissions) override;
  void register_public_route(const std::string& path, const sdk::HandlerInfo& info, sdk::RouteHandler handler,
                             const std::vector<std::string>& methods) override;
  std::optional<sdk::Response> require_admin(sdk::Request& request) override;
  std::optional<sdk::Response> require_permission(sdk::Request& request, const std::string& permission_id) override;

  void register_middleware(sdk::Middleware middleware, const std::string& position) override;
  void register_background_task(sdk::BackgroundTask task) override;
  std::string register_scheduled_job(const std::string& job_id) override;
  int deactivate_scheduled_jobs(const std::string& prefix) override;

  std::shared_ptr<sdk::ServiceRegistry> get_service_registry() override;
  std::shared_ptr<sdk::MetricsCollector> get_metrics_collector() override;
  std::shared_ptr<sdk::DatabaseManager> get_database_manager() override;
  std::shared_ptr<sdk::SchemaService> get_schema_service() override;

  void register_port_handler(sdk::PortHandler handler) override;
  void register_port_hook(const std::string& hook_name, sdk::PortHook handler) override;

  // The data access service copies its table set when it is built, so a table declared afterwards
  // stays unknown to a service that already exists.
  void register_data_tables(const std::vector<std::string>& tables) override;
  std::shared_ptr<sdk::PluginDataAccessService> get_plugin_data_access() override;

  std::shared_ptr<sdk::AuditLogger> get_audit_logger() override;
  std::shared_ptr<sdk::DataEncryption> get_data_encryption() override;
  // This and the sanitizer below are handed out as pointers to const, so a plugin can call only
  // their const methods.
  std::shared_ptr<const sdk::RBACManager> get_rbac_manager() override;
  std::shared_ptr<const sdk::HtmlSanitizer> get_html_sanitizer() override;
  sdk::PluginMetrics& get_plugin_metrics() override;

  // The tables declared so far.
  std::set<std::string> data_tables() const;
  // Reads the atomic without taking mu_, so the number may already be out of date if another
  // thread is registering a route.
  int route_count() const { return route_counter_.load(); }

 private:
  enum class RouteKind { plugin, admin, open };
  // Returns nothing, so a refusal can reach the caller only as an exception; it has to run before
  // the operation changes any state.
  void check_permission(std::string_view permission) const;
  void add_route(const char* prefix, const std::string& path, const sdk::HandlerInfo& info, sdk::RouteHandler handler,
                 const std::vector<std::string>& methods, const std::optional<std::vector<std::string>>& permissions,
                 bool guarded);
  // The returned shared_ptr keeps the plugin alive while the caller holds it. instance_ itself
  // locks to null before bind_instance and after the plugin is destroyed.
  std::shared_ptr<sdk::BasePlugin> owner() const;
  // Null when no manager was given or the manager is gone. Keep the result in a local and test
  // that one, because a second call may return null after a first that did not.
  std::shared_ptr<PluginRuntime> runtime() const { return runtime_.lock(); }

  std::string name_;
  // A set makes each lookup a search by name; duplicates and the order of the constructor's list
  // are lost.
  std::set<std::string> permissions_;
  std::optional<std::string> plugin_path_;
  std::shared_ptr<PluginEnvironment> env_;
  // Weak because the manager can hand out loaded plugins: an owning pointer from a plugin's
  // context back to it could form a cycle that is never freed.
  std::weak_ptr<PluginRuntime> runtime_;
  Logger core_log_;  // "Plugin.<name>"
  std::unique_ptr<sdk::PluginLogger> logger_;
  std::unique_ptr<sdk::PluginMetrics> metrics_;
  // Atomic so that threads registering routes at the same time can draw distinct numbers without a
  // lock.
  std::atomic<int> route_counter_{0};

  // Mutable so that const methods such as data_tables() are able to lock it.
  mutable std::mutex mu_;
  std::weak_ptr<sdk::BasePlugin> instance_;
  std::set<std::string> data_tables_;
  std::shared_ptr<sdk::PluginDataAccessService> data_access_;
};

}  // namespace qv::extensions
