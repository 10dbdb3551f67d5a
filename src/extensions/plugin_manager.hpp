#pragma once
// Every plugin of the process: the built-in files and the plugin directories, loaded through
// the loader, kept in maps in load order, and started, stopped, unloaded and reloaded. Owns the
// plugins' resource registry, metrics collector and log ring.
//
// Called from the start-up and from admin API handlers on worker threads. Lifecycle operations
// of one plugin run one at a time; the maps' lock is never held while plugin code runs.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "extensions/plugin_context.hpp"
#include "extensions/plugin_loader.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/version.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::extensions {

class PluginEnvironment;
class PluginLogRing;
class PluginMetricsCollector;
class PluginResourceRegistry;

// One loaded plugin.
struct PluginEntry {
  std::string name;
  std::shared_ptr<sdk::BasePlugin> instance;
  std::shared_ptr<PluginContextImpl> context;
  PluginCodeUnit unit;
  sdk::PluginMetadata metadata;
  bool builtin = false;
};

class PluginManager : public PluginRuntime, public std::enable_shared_from_this<PluginManager> {
 public:
  // plugins_dir: `plugins` under the application root when empty; created when missing.
  static std::shared_ptr<PluginManager> create(std::shared_ptr<PluginEnvironment> environment,
                                               std::filesystem::path plugins_dir = {});
  ~PluginManager() override;

  // The required-components answer (full or short plugin name); plugins count as not required
  // until it is set.
  void set_required_check(std::function<bool(const std::string&)> is_required);

  // Built-ins first, then every directory of plugins_dir in name order (only those named by
  // plugins.enabled when that list is not empty): directory name -> loaded.
  std::map<std::string, bool> load_all_plugins();
  int load_builtin_plugins();
  bool load_plugin(const std::string& name);
  bool start_plugin(const std::string& name);
  // Both throw std::invalid_argument with the Russian refusal for a required plugin.
  bool stop_plugin(const std::string& name);
  bool unload_plugin(const std::string& name);
  bool reload_plugin(const std::string& name);

  std::shared_ptr<sdk::BasePlugin> get_plugin(const std::string& name) const;
  std::shared_ptr<const PluginEntry> get_entry(const std::string& name) const;
  // In load order.
  std::vector<std::shared_ptr<const PluginEntry>> plugins() const;
  std::vector<std::string> plugin_names() const;
  bool is_plugin_required(const std::string& name) const;
  // Operation locks held or waited for right now (one per plugin name under an operation).
  std::size_t operation_lock_count() const;
  const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  const std::filesystem::path& builtin_dir() const { return builtin_dir_; }

  // Configuration and inspection.
  // {success, runtime_updated, file_saved, file_error, reloaded}; std::invalid_argument for a
  // required plugin given `enabled` false.
  Json update_plugin_config(const std::string& name, const Json& config, bool auto_reload = true);
  std::optional<Json> get_plugin_config(const std::string& name) const;
  std::optional<Json> get_plugin_config_schema(const std::string& name) const;
  Json get_all_plugins(bool include_available = false) const;
  // Directory name -> {name, version, description, author, permissions, compatibility, path};
  // the metadata comes from the loaded plugin, else the text the file exports, else module.json.
  Json discover_available_plugins() const;
  // Without metadata: the stored metadata.
  Json check_plugin_compatibility(const std::string& name, const sdk::PluginMetadata* metadata = nullptr) const;
  // Plugin name -> containers whose name or a label value holds it (any letter case). Blocking.
  Json check_plugin_containers() const;
  bool set_execution_order(const std::vector<std::string>& names);
  std::vector<std::string> get_execution_order() const;

  // Metrics and logs.
  Json get_plugin_metrics(const std::string& name) const;
  Json get_all_plugin_metrics() const;
  Json get_plugin_logs(const std::string& name, int64_t limit = 100,
                       const std::optional<std::string>& level = std::nullopt) const;
  PluginLogRing& log_ring() { return *logs_; }
  const std::shared_ptr<PluginEnvironment>& environment() const { return env_; }
  // Rebuilds the served OpenAPI document (a failure is logged).
  void rebuild_openapi() const;

  // PluginRuntime
  PluginResourceRegistry& resource_registry() override { return *resources_; }
  const std::shared_ptr<PluginMetricsCollector>& metrics_collector() override { return metrics_; }
  std::shared_ptr<sdk::BasePlugin> loaded_instance(const std::string& name) override { return get_plugin(name); }

 private:
  PluginManager(std::shared_ptr<PluginEnvironment> environment, std::filesystem::path plugins_dir);

  // One load, start, stop, unload, reload or configuration change of a plugin at a time; the
  // _locked variants run under it.
  class OperationLock;
  OperationLock lock_operation(const std::string& name);
  bool load_plugin_locked(const std::string& name);
  bool reload_plugin_locked(const std::string& name);
  void full_stop(const PluginEntry& entry);
  void record(std::string name, LoadedPlugin loaded, bool builtin);
  Json information_record(const PluginEntry& entry) const;
  std::set<std::string> loaded_names() const;

  Logger log_{"core.plugin_manager"};
  std::shared_ptr<PluginEnvironment> env_;
  std::filesystem::path plugins_dir_;
  std::filesystem::path builtin_dir_;
  std::unique_ptr<PluginLoader> loader_;
  VersionManager versions_;
  std::shared_ptr<PluginMetricsCollector> metrics_;
  std::unique_ptr<PluginResourceRegistry> resources_;
  std::shared_ptr<PluginLogRing> logs_;

  mutable std::mutex mu_;  // the maps below; never held across plugin code
  std::vector<std::shared_ptr<const PluginEntry>> plugins_;
  std::vector<std::string> execution_order_;
  std::function<bool(const std::string&)> is_required_;
  // A name's lock lives while an operation holds or waits for it: names sent from outside that
  // name no plugin leave nothing behind.
  struct OperationSlot {
    std::mutex mutex;
    std::size_t users = 0;  // under mu_
  };
  std::map<std::string, OperationSlot> operation_locks_;
};

// Writes plugins.<name> (the existing entry with plugin_config merged over it, key by key)
// through the atomic writer: (saved, error text).
std::pair<bool, std::optional<std::string>> persist_plugin_config(ConfigLoader& config, const std::string& name,
                                                                  const Json& plugin_config);

}  // namespace qv::extensions
