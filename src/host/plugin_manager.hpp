#pragma once
// Built-in and directory plugins: loading, starting and the status of each. The extensions
// area completes it (stop, unload, reload, configuration, listeners).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/logger.hpp"
#include "quillvane/plugin.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::host {

class RequiredComponentsManager;

enum class PluginStatus { loaded, started, stopped, error, disabled };
std::string_view to_text(PluginStatus s);

struct PluginRecord {
  std::string name;
  sdk::PluginMetadata metadata;
  std::filesystem::path plugin_path;  // the directory of its code; empty for built-ins
  bool builtin = false;
  bool required = false;
  PluginStatus status = PluginStatus::loaded;
  std::shared_ptr<sdk::Plugin> instance;
  std::shared_ptr<sdk::PluginContext> context;
};

class PluginManager {
 public:
  // plugins_dir: the `plugins` directory (default: under the application root; created when missing).
  explicit PluginManager(ConfigLoader& config, std::filesystem::path plugins_dir = {});

  // Set once the required-components manager exists; plugins loaded afterwards record whether
  // they are required.
  void set_required_components(std::shared_ptr<const RequiredComponentsManager> required);

  // Built-ins first, then every directory of plugins_dir (limited to plugins.enabled when that
  // list is not empty); the map covers the directory plugins tried.
  std::map<std::string, bool> load_all_plugins();
  int load_builtin_plugins();
  // The directory plugin plugins_dir/<name> (code file "plugin.so").
  bool load_plugin(const std::string& name);
  // Idempotent; a plugin whose `plugins.<name>.enabled` is false is marked started without
  // starting it. Failures are logged, the plugin marked error, false returned.
  bool start_plugin(const std::string& name);

  std::shared_ptr<PluginRecord> get_plugin(const std::string& name) const;
  // In load order.
  std::vector<std::shared_ptr<PluginRecord>> plugins() const;
  const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  bool is_plugin_required(const std::string& name) const;

 private:
  bool load_file(const std::string& name, const std::filesystem::path& file, bool builtin);

  Logger log_{"core.plugin_manager"};
  ConfigLoader& config_;
  std::filesystem::path plugins_dir_;
  std::shared_ptr<const RequiredComponentsManager> required_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PluginRecord>> plugins_;
};

}  // namespace qv::host
