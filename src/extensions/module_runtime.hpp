#pragma once
// Runs functional modules: each enabled one is built once, loaded once (on_load with its
// context), then started and stopped as often as it is enabled and disabled. The context's
// host adapter mounts the module's route groups on the main application behind a guard that
// answers 404 while the module is disabled, registers its admin menu items, owns its
// capabilities and writes its audit events off the caller's thread.
//
// Lifecycle calls of one module run one at a time (a lock of that module alone); calls into
// module code are never made under a lock of the runtime's maps.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/module.hpp"

namespace qv {
class CapabilityRegistry;
class ConfigLoader;
}  // namespace qv
namespace qv::http {
class App;
}
namespace qv::admin {
class MenuManager;
}

namespace qv::extensions {

class ModuleManager;
class ModuleHostAdapter;

// What the runtime reaches of the host.
struct ModuleHostServices {
  ConfigLoader* config = nullptr;
  std::shared_ptr<ModuleManager> modules;
  std::shared_ptr<CapabilityRegistry> capabilities;
  // The main application (null while there is none: blueprints then stay queued).
  std::function<std::shared_ptr<http::App>()> app;
  std::shared_ptr<admin::MenuManager> menus;
  // Runs fn off the caller's thread (inline when the host has no worker pool).
  std::function<void(std::function<void()>)> post_background;
  // The web server exists (the runtime-apply hook needs it).
  std::function<bool()> web_present;
  // The process's API-key store as modules see it (null: none).
  std::shared_ptr<sdk::APIKeyManager> api_keys;
};

struct FunctionalModuleRuntime {
  std::string name;
  std::shared_ptr<sdk::BaseModule> instance;
  std::shared_ptr<sdk::ModuleContext> context;
  std::shared_ptr<ModuleHostAdapter> adapter;
  std::vector<std::string> menu_item_ids;
  std::vector<std::string> blueprint_names;
  bool started = false;
};

class ModuleHostAdapter : public sdk::ModuleHost {
 public:
  ModuleHostAdapter(std::string module_name, std::shared_ptr<const ModuleHostServices> services);

  void register_http_blueprint(sdk::ModuleBlueprint blueprint) override;
  void register_admin_menu_item(sdk::MenuItem item) override;
  void register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider) override;
  std::shared_ptr<CapabilityProvider> get_capability(const std::string& name) override;
  void emit_audit(const std::string& event_type, const Json& payload) override;
  void register_owned_migration(const std::string& revision_id, sdk::MigrationStep upgrade,
                                sdk::MigrationStep downgrade) override;
  Json module_config() const override;
  std::shared_ptr<sdk::APIKeyManager> api_key_manager() override { return services_->api_keys; }

  // Mounts the queued blueprints (nothing while there is no application); copies the mounted
  // names and the menu item ids into the record when one is given.
  void flush_http_blueprints(FunctionalModuleRuntime* runtime);
  void reregister_menu_items();
  std::vector<std::string> mounted_blueprints() const;
  std::vector<std::string> menu_item_ids() const;

 private:
  std::string name_;
  std::shared_ptr<const ModuleHostServices> services_;
  Logger log_;
  mutable std::mutex mu_;
  std::vector<sdk::ModuleBlueprint> queue_;
  std::vector<std::string> mounted_;
  std::vector<sdk::MenuItem> menu_items_;
};

class ModuleRuntime {
 public:
  explicit ModuleRuntime(ModuleHostServices services);

  // Applies `modules.disabled`, then starts every functional module in registration order;
  // the names started. An on_load error reaches the caller.
  std::vector<std::string> start_functional_modules();
  // False when the module is not an enabled functional module or its start failed (logged).
  // An on_load error reaches the caller and leaves no record.
  bool start_functional_module(const std::string& name);
  // Always true.
  bool stop_functional_module(const std::string& name);

  std::optional<FunctionalModuleRuntime> get_runtime(const std::string& name) const;
  std::vector<std::string> runtime_names() const;

  // The manifest's runtime-apply hook, called with the module's host adapter while the module
  // runs; false when there is none, it cannot be loaded, the module is not started, or it fails.
  bool apply_runtime_config(const std::string& name);

  const ModuleHostServices& services() const { return *services_; }

 private:
  std::shared_ptr<std::mutex> lifecycle_lock(const std::string& name);
  std::shared_ptr<FunctionalModuleRuntime> record(const std::string& name) const;
  bool start_locked(const std::string& name);

  Logger log_{"core.functional_modules"};
  std::shared_ptr<const ModuleHostServices> services_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FunctionalModuleRuntime>> runtimes_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The runtime-apply hook `stem:callable` of a module directory: the exported function in
// <stem>.so there, loaded once; nothing (a warning logged) when the file or the symbol is missing.
qv_module_config_apply_fn load_runtime_apply_callable(const std::string& module_dir, const std::string& hook);

}  // namespace qv::extensions
