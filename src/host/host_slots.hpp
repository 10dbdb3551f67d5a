#pragma once
// What is attached to the composed services after they are built, by the part that owns it:
// the application manager, the database, the API-key store, the security checks, the module
// gateway and the routing views. Requests and routes read these cells; each is safe to read
// from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "identity/api_key_validator.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {
class ConfigLoader;
}
namespace qv::db {
class DatabaseManager;
class SchemaPassOnce;
}

namespace qv::host {

class AppManager;
class ModuleGateway;
class SecurityChecks;

class HostSlots {
 public:
  explicit HostSlots(ConfigLoader& config);
  ~HostSlots();
  HostSlots(const HostSlots&) = delete;
  HostSlots& operator=(const HostSlots&) = delete;

  // The application manager once it has built the host (none in a web host alone).
  void set_app_manager(AppManager* app_manager) { app_manager_.store(app_manager, std::memory_order_release); }
  AppManager* app_manager() const { return app_manager_.load(std::memory_order_acquire); }

  void attach_database(std::shared_ptr<db::DatabaseManager> db);
  std::shared_ptr<db::DatabaseManager> db_manager() const;
  // The schema pass shared by the start and ensure_db.
  db::SchemaPassOnce& schema_pass() { return *schema_pass_; }
  // Builds and connects a database manager when none is attached, then runs the schema pass
  // and the extension migrations; never throws. Blocking.
  void ensure_db();

  // Attached by the gateway-operations and security areas; read per request.
  std::shared_ptr<identity::ApiKeyValidator> api_key_manager() const;
  void set_api_key_manager(std::shared_ptr<identity::ApiKeyValidator> v);
  std::shared_ptr<SecurityChecks> security_manager() const;
  void set_security_manager(std::shared_ptr<SecurityChecks> s);

  // The static services and error pages of the routing section; routing reloads replace them.
  Json static_services() const;
  Json error_pages() const;
  void set_routing_views(Json static_services, Json error_pages);

  void set_module_gateway(std::shared_ptr<ModuleGateway> gateway);
  // The current gateway without a lock (every module request asks); it stays valid while these
  // slots live.
  ModuleGateway* module_gateway_ptr() const { return module_gateway_ptr_.load(std::memory_order_acquire); }

 private:
  Logger logger_{"web.setup"};
  ConfigLoader& config_;
  std::atomic<AppManager*> app_manager_{nullptr};
  mutable std::mutex mu_;
  std::shared_ptr<identity::ApiKeyValidator> api_key_manager_;
  std::shared_ptr<SecurityChecks> security_manager_;
  Json static_services_ = Json::object();
  Json error_pages_ = Json::object();
  // Every gateway ever set, kept so that a pointer a request read stays valid after a new one.
  std::vector<std::shared_ptr<ModuleGateway>> module_gateways_;
  std::atomic<ModuleGateway*> module_gateway_ptr_{nullptr};
  std::shared_ptr<db::DatabaseManager> db_;
  std::mutex ensure_mu_;
  std::unique_ptr<db::SchemaPassOnce> schema_pass_;
};

// The key store as the request checks see it: the slots' API-key manager, looked up per
// request (the gateway-operations area may attach another after start).
std::shared_ptr<identity::ApiKeyValidator> attached_key_store(std::shared_ptr<const HostSlots> slots);

}  // namespace qv::host
