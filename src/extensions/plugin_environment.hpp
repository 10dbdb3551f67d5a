#pragma once
// What plugin contexts and the plugin manager reach of the rest of the process. The host fills
// it before plugins load; services of later areas (schema service, data encryption, port hooks)
// are attached when they exist. Readers take an immutable snapshot, so attaching is safe while
// plugins run.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/json.hpp"

namespace qv {
class CapabilityRegistry;
class ConfigLoader;
}  // namespace qv
namespace qv::http {
class App;
}
namespace qv::db {
class AuditLogger;
class DatabaseManager;
}  // namespace qv::db
namespace qv::admin {
class AdminHookManager;
class PluginRouteRegistry;
}  // namespace qv::admin
namespace qv::gateway {
class ServiceRegistry;
}
namespace qv::monitoring {
class MetricsCollector;
}
namespace qv::sdk {
class DataEncryption;
class SchemaService;
}  // namespace qv::sdk

namespace qv::extensions {

class PluginPortHookRegistry;

// The web server's parts; absent as a whole while there is no web server.
struct PluginWebParts {
  std::shared_ptr<http::App> app;
  std::shared_ptr<admin::AdminHookManager> admin_hooks;
  std::shared_ptr<admin::PluginRouteRegistry> plugin_routes;
  std::shared_ptr<gateway::ServiceRegistry> service_registry;
  std::shared_ptr<monitoring::MetricsCollector> metrics_collector;
  std::shared_ptr<db::AuditLogger> audit_logger;
  std::shared_ptr<sdk::SchemaService> schema_service;
  std::shared_ptr<sdk::DataEncryption> data_encryption;
  std::shared_ptr<PluginPortHookRegistry> port_hooks;  // of the plugin port manager
  // Rebuilds the OpenAPI document; false when there is nothing to rebuild.
  std::function<bool()> rebuild_openapi;
  // Reloads the admin menus after a plugin came or went (nothing without a menu manager).
  std::function<void()> reload_menus;
};

class PluginEnvironment {
 public:
  PluginEnvironment(ConfigLoader& config, std::shared_ptr<CapabilityRegistry> capabilities);

  ConfigLoader& config() const { return config_; }
  const std::shared_ptr<CapabilityRegistry>& capabilities() const { return capabilities_; }

  std::shared_ptr<const PluginWebParts> web() const;
  void set_web(PluginWebParts parts);
  // Changes the current parts (attaching a service of a later area).
  void update_web(const std::function<void(PluginWebParts&)>& change);

  // The process's database manager (null before it exists).
  std::shared_ptr<db::DatabaseManager> database() const;
  void set_database(std::shared_ptr<db::DatabaseManager> db);

 private:
  ConfigLoader& config_;
  std::shared_ptr<CapabilityRegistry> capabilities_;
  mutable std::mutex mu_;
  std::shared_ptr<const PluginWebParts> web_;
  std::shared_ptr<db::DatabaseManager> database_;
};

}  // namespace qv::extensions
