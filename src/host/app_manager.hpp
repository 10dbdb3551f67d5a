#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class DatabaseManager;
}

namespace qv::host {

class WebServer;

// The application orchestrator: loads the configuration, builds the core objects, connects
// the database and hands control to the web host, which serves until the process ends.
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
  // Loads the configuration and builds the core objects; a second call after success does nothing.
  bool initialize();

  ConfigLoader& config() { return config_; }
  CapabilityRegistry& capability_registry() { return *capability_registry_; }
  std::shared_ptr<CapabilityRegistry>& capability_registry_slot() { return capability_registry_; }
  // required_modules: the database manager and the web server (empty until initialize).
  std::shared_ptr<db::DatabaseManager> database() const { return database_; }
  std::shared_ptr<WebServer> web() const { return web_; }
  bool initialized() const { return initialized_; }
  bool dev_mode() const { return dev_mode_; }

 private:
  bool load_core_objects();
  // Connects the default datasource, creating the database on first start; false ends the run.
  bool connect_database();

  Logger logger_{"core.platform.app_manager"};
  ConfigLoader config_;
  std::shared_ptr<CapabilityRegistry> capability_registry_ = std::make_shared<CapabilityRegistry>();
  std::shared_ptr<db::DatabaseManager> database_;
  std::shared_ptr<WebServer> web_;
  bool initialized_ = false;
  bool dev_mode_ = false;
};

}  // namespace qv::host
