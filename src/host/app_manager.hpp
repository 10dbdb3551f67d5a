#pragma once
// The application orchestrator: loads the configuration, builds the core objects, loads
// plugins and modules, checks the required components, connects the database and hands
// control to the web host, which serves until the process ends.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"

namespace qv::admin {
class AppBinding;
}
namespace qv::db {
class DatabaseManager;
struct MigrationSource;
}
namespace qv::extensions {
class ModuleManager;
class ModuleRuntime;
class PluginManager;
}

namespace qv::host {

using extensions::ModuleManager;
class RequiredComponentsManager;
class WebServer;

class AppManager {
 public:
  AppManager();
  // For tests: a given configuration file instead of the one in the application root.
  explicit AppManager(const std::filesystem::path& config_file);
  ~AppManager();
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Runs everything to the end; returns the process exit status (0 or 1).
  int run(bool dev_mode = false);
  // Loads the configuration, builds the core objects, loads plugins and modules and checks the
  // required components; a second call after success does nothing.
  bool initialize();

  ConfigLoader& config() { return config_; }
  CapabilityRegistry& capability_registry() { return *capability_registry_; }
  std::shared_ptr<CapabilityRegistry>& capability_registry_slot() { return capability_registry_; }
  // required_modules: the database manager and the web server (empty until initialize).
  std::shared_ptr<db::DatabaseManager> database() const { return database_; }
  std::shared_ptr<WebServer> web() const { return web_; }
  std::shared_ptr<extensions::PluginManager> plugin_manager() const { return plugin_manager_; }
  std::shared_ptr<ModuleManager> module_manager() const { return module_manager_; }
  // The functional modules' runtime (with the module manager).
  std::shared_ptr<extensions::ModuleRuntime> module_runtime() const { return module_runtime_; }
  std::shared_ptr<const RequiredComponentsManager> required_components_manager() const { return required_; }
  bool initialized() const { return initialized_; }
  bool dev_mode() const { return dev_mode_; }

  // The extensions' schema statements: every plugin in load order, then every module class.
  std::vector<db::MigrationSource> migration_sources() const;

 private:
  bool load_core_objects();
  void load_plugins();
  void load_modules();
  const RequiredComponentsManager& required_components();
  // Connects the default datasource, creating the database on first start; false ends the run.
  bool connect_database();
  void start_plugins();
  // Listeners marked for auto-start, once the plugins have registered their port handlers.
  void start_plugin_listeners();

  Logger logger_{"core.platform.app_manager"};
  ConfigLoader config_;
  std::shared_ptr<CapabilityRegistry> capability_registry_ = std::make_shared<CapabilityRegistry>();
  std::shared_ptr<db::DatabaseManager> database_;
  std::shared_ptr<WebServer> web_;
  std::shared_ptr<extensions::PluginManager> plugin_manager_;
  std::shared_ptr<ModuleManager> module_manager_;
  std::shared_ptr<extensions::ModuleRuntime> module_runtime_;
  std::shared_ptr<RequiredComponentsManager> required_;
  // The admin menu and page managers' view of this manager.
  std::shared_ptr<const admin::AppBinding> admin_binding_;
  bool initialized_ = false;
  bool dev_mode_ = false;
};

}  // namespace qv::host
