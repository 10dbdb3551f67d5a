#pragma once
#include <memory>
#include <string>

#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class DatabaseManager;
}
namespace qv::http {
class App;
}

namespace qv::host {

class AppManager;

// The web host: owns the web application and serves it until the process ends.
class WebServer {
 public:
  WebServer(ConfigLoader& config, AppManager& app_manager);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The database manager becomes db_manager, connected or not.
  void attach_database(std::shared_ptr<db::DatabaseManager> db);
  std::shared_ptr<db::DatabaseManager> db_manager() const { return db_; }

  // Serves until a signal ends serving: 0 after a normal end, 1 after a serving error.
  int run_forever();

  ConfigLoader& config() { return config_; }
  AppManager& app_manager() { return app_manager_; }
  http::App& app() { return *app_; }
  std::shared_ptr<http::App> app_ptr() const { return app_; }

 private:
  void register_routes();

  Logger logger_{"web.server"};
  ConfigLoader& config_;
  AppManager& app_manager_;
  std::shared_ptr<http::App> app_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::string host_;
  int port_ = 5000;
};

}  // namespace qv::host
