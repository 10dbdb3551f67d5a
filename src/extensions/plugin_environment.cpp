/*
 * Shares the web parts and the database manager between threads behind one mutex: each change to
 * the parts publishes a new const object, so a snapshot from web() keeps its contents while later
 * calls swap the pointer.
 */
#include "extensions/plugin_environment.hpp"

#include "kernel/capability_registry.hpp"

namespace qv::extensions {

PluginEnvironment::PluginEnvironment(ConfigLoader& config, std::shared_ptr<CapabilityRegistry> capabilities)
    : config_(config),
      capabilities_(capabilities ? std::move(capabilities) : std::make_shared<CapabilityRegistry>()) {}

std::shared_ptr<const PluginWebParts> PluginEnvironment::web() const {
  std::lock_guard lock(mu_);
  return web_;
}

void PluginEnvironment::set_web(PluginWebParts parts) {
  auto next = std::make_shared<const PluginWebParts>(std::move(parts));
  std::lock_guard lock(mu_);
  web_ = std::move(next);
}

void PluginEnvironment::update_web(const std::function<void(PluginWebParts&)>& change) {
  // Held across copy and change so that two updates cannot lose each other's work; change must not
  // call web(), set_web() or database() on this object, since the mutex is not recursive.
  std::lock_guard lock(mu_);
  auto next = std::make_shared<PluginWebParts>(web_ ? *web_ : PluginWebParts{});
  change(*next);
  web_ = std::move(next);
}

std::shared_ptr<db::DatabaseManager> PluginEnvironment::database() const {
  std::lock_guard lock(mu_);
  return database_;
}

void PluginEnvironment::set_database(std::shared_ptr<db::DatabaseManager> db) {
  std::lock_guard lock(mu_);
  database_ = std::move(db);
}

}  // namespace qv::extensions
