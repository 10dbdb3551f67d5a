#pragma once
// The stored rule list (routing.rules) and the live router kept in step: every write changes
// the configuration in memory, writes the file and rebuilds the router from the same list.
// Writers are serialised (rule change and its history snapshot together), readers are not.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/routing/router.hpp"
#include "gateway/routing/routing_history_manager.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {
class ConfigLoader;
}
namespace qv::db {
class AuditLogger;
}
namespace qv::http {
class App;
}

namespace qv::gateway {

// What the store tells the web host after a change of the routing section.
struct RoutingHostHooks {
  // The web host's copies of static_services and error_pages.
  std::function<void(Json static_services, Json error_pages)> set_routing_views;
  // Starts a registry refresh in the background (not awaited); may be empty.
  std::function<void()> refresh_registry;
  // Rebuilds the OpenAPI document; may be empty.
  std::function<void()> rebuild_openapi;
};

class RoutingStore {
 public:
  RoutingStore(ConfigLoader& config, std::shared_ptr<Router> router, std::shared_ptr<RoutingHistoryManager> history,
               std::shared_ptr<db::AuditLogger> audit, RoutingHostHooks hooks = {});

  // The store of an application, made on first use (router from the loaded routing section,
  // history on the process-wide database engine, audit logger from the `audit` section).
  static std::shared_ptr<RoutingStore> of(http::App& app, ConfigLoader& config, RoutingHostHooks hooks = {});

  ConfigLoader& config() { return config_; }
  Router& router() { return *router_; }
  std::shared_ptr<Router> router_ptr() const { return router_; }
  RoutingHistoryManager& history() { return *history_; }
  // Held by every write, including its snapshot.
  std::unique_lock<std::mutex> write_lock() { return std::unique_lock(write_mu_); }

  // routing.rules after ensure_rule_ids (ids not stored).
  Json get_rules_list() const;
  // Sets routing.rules, writes the file in place and rebuilds the router from the list. False when
  // the file could not be written: the change is taken back and the router left as it was.
  bool save_rules_list(const Json& rules);
  // One record per live rule with the stored id at its position (fresh ones beyond).
  Json rules_response() const;
  // static_services of the host and router from the in-memory routing section; gives the rule count.
  std::size_t apply_static_services_reload();
  // The routing section's raw static services map (empty when absent).
  Json static_services_section() const;
  // False when the file could not be written: the section is left as it was.
  bool set_static_services_section(Json services);
  // Re-reads the file; see the reload route. Throws std::runtime_error when the file cannot be read.
  std::size_t reload_from_file(std::optional<int64_t> changed_by);
  // One config_change audit event; failures are logged, never passed on.
  void log_config_change(std::optional<int64_t> user_id, const std::string& description, const Json& details);
  void refresh_registry_in_background();

 private:
  bool write_file();
  // Sets the key and writes the file; on a failed write the key gets its former value back.
  bool set_and_write(const char* key, Json value);
  ConfigLoader& config_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<RoutingHistoryManager> history_;
  std::shared_ptr<db::AuditLogger> audit_;
  RoutingHostHooks hooks_;
  std::mutex write_mu_;
  Logger log_{"gateway.routing"};
};

}  // namespace qv::gateway
