#pragma once
// The module SDK: the base class of functional modules, the context through which a module
// reaches the core, the contracts of typed modules, module-owned migrations and version
// functions.
//
// A module is a shared object in its own directory beside a module.json, built against
// libquillvane_sdk.so (find_package(QuillvaneSDK), quillvane_add_module). It ends with one
// QV_MODULE line naming its class, built without arguments:
//
//   class Demo : public qv::sdk::BaseModule {
//    public:
//     qv::sdk::ModuleMetadata get_metadata() const override { return {"demo", "1.0.0", "functional"}; }
//     void on_load(qv::sdk::ModuleContext& context) override { BaseModule::on_load(context); ... }
//   };
//   QV_MODULE(Demo)
//
// Optionally QV_MODULE_SCHEMA_MIGRATIONS(function) names a function returning the module's
// schema statements, which the core runs at every start without building the module.
// Lifecycle calls come from the core's worker threads, one at a time for a module; an exception
// they throw is caught where the core called them. Shared objects are never unloaded.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/audit.hpp"
#include "quillvane/capability.hpp"
#include "quillvane/files.hpp"
#include "quillvane/gateway.hpp"
#include "quillvane/http.hpp"
#include "quillvane/json.hpp"
#include "quillvane/jwt.hpp"
#include "quillvane/rbac.hpp"
#include "quillvane/sdk_api.hpp"
#include "quillvane/version.hpp"

// Raised whenever the entry points or the layout of module SDK types change incompatibly; the
// core refuses modules built for another value.
#define QV_MODULE_ABI_VERSION 2

namespace qv::sdk {

inline constexpr std::string_view MODULE_SDK_API_VERSION = "1.1.0";

using qv::CapabilityProvider;
using qv::FileRef;
using qv::FilesPort;
using qv::Version;

// ---- version ----------------------------------------------------------------------------

// Throws std::invalid_argument("Неверный формат версии: <text>") for a malformed text.
QV_SDK_API Version parse_version(std::string_view text);
// False when the core is below the minimum or above the maximum; otherwise the module version
// must parse (it throws when malformed) and the answer is true.
QV_SDK_API bool is_core_compatible(std::string_view module_version, std::string_view core_version,
                                   const std::optional<std::string>& core_version_min = std::nullopt,
                                   const std::optional<std::string>& core_version_max = std::nullopt);

// ---- lifecycle --------------------------------------------------------------------------

enum class ModuleStatus { loaded, started, stopped, error, disabled };
// "loaded", "started", "stopped", "error", "disabled".
QV_SDK_API const char* to_text(ModuleStatus status);

// What a module says of itself (the core reads module.json, not this).
struct ModuleMetadata {
  std::string name;
  std::string version;
  std::string module_type;
  std::string description;
  std::string author;
  std::vector<std::string> dependencies;
  std::optional<std::string> core_version_min;
  std::optional<std::string> core_version_max;
};

// Where a menu item comes from.
enum class MenuItemType { core, module, plugin, settings };
// "core", "module", "plugin", "settings".
QV_SDK_API const char* to_text(MenuItemType type);
// Nothing for a text that is none of the four.
QV_SDK_API std::optional<MenuItemType> menu_item_type_from_text(std::string_view text);

// An admin menu entry, the same record the core's menu keeps. `module` unset or empty: the
// registering module's name.
struct MenuItem {
  std::string id;
  MenuItemType type = MenuItemType::module;
  std::string label;
  std::string icon;
  std::string path;
  int priority = 100;  // ascending
  bool required = false;  // cannot be deleted, survives menu reloads
  std::vector<std::string> permissions;  // any one of them shows the item
  std::vector<MenuItem> children;
  std::optional<std::string> module;
  std::optional<std::string> plugin;
  // {"module_enabled": name} and/or {"plugin_enabled": name}: shown only while that module is
  // enabled or that plugin loaded.
  std::optional<Json> visible_if;

  // id, type, label, icon, path, priority, required, permissions always; module, plugin and
  // visible_if when set and not empty; children when there are any.
  QV_SDK_API Json to_json() const;
};

// A module route: the handler gets the request with the route's variables in `params`.
struct ModuleRoute {
  std::string rule;  // "/items/<id>", below the blueprint's prefix
  std::vector<std::string> methods;  // empty: GET
  std::function<Response(Request& request)> handler;
};

// A group of routes mounted on the main application under `url_prefix`.
struct ModuleBlueprint {
  std::string name;
  std::string url_prefix;
  std::vector<ModuleRoute> routes;
};

// An upgrade or downgrade step of a module-owned migration.
using MigrationStep = std::function<void()>;

// The core's side of a module context.
class QV_SDK_API ModuleHost {
 public:
  virtual ~ModuleHost();
  virtual void register_http_blueprint(ModuleBlueprint blueprint) = 0;
  virtual void register_admin_menu_item(MenuItem item) = 0;
  virtual void register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider) = 0;
  virtual std::shared_ptr<CapabilityProvider> get_capability(const std::string& name) = 0;
  virtual void emit_audit(const std::string& event_type, const Json& payload) = 0;
  virtual void register_owned_migration(const std::string& revision_id, MigrationStep upgrade,
                                        MigrationStep downgrade) = 0;
  // The module's configuration object (its bound settings), as the configuration route shows it.
  virtual Json module_config() const = 0;
  // The process's one API-key store; nothing when the core has none.
  virtual std::shared_ptr<APIKeyManager> api_key_manager();
};

// A module's logger ("Module.<name>").
class QV_SDK_API ModuleLogger {
 public:
  virtual ~ModuleLogger();
  virtual void info(const std::string& message) = 0;
  virtual void warning(const std::string& message) = 0;
  virtual void error(const std::string& message) = 0;
};

class QV_SDK_API ModuleContext {
 public:
  ModuleContext(std::string module_name, std::shared_ptr<ModuleLogger> logger);
  virtual ~ModuleContext();
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  const std::string& module_name() const { return module_name_; }
  ModuleLogger& logger() const { return *logger_; }
  // The module's directory; nothing for a module without one.
  const std::optional<std::string>& module_path() const { return module_path_; }
  void set_module_path(std::optional<std::string> path) { module_path_ = std::move(path); }
  void attach_host(std::shared_ptr<ModuleHost> host) { host_ = std::move(host); }
  ModuleHost* host() const { return host_.get(); }

  // Each but get_capability throws std::runtime_error("ModuleContext host adapter is not
  // attached") without a host; get_capability then answers nothing.
  // Routes are mounted after the module's first successful start; while the module is disabled
  // they answer 404.
  void register_http_blueprint(ModuleBlueprint blueprint);
  void register_admin_menu_item(MenuItem item);
  void register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider);
  std::shared_ptr<CapabilityProvider> get_capability(const std::string& name) const;
  // Only scope, action, channel, file_id, subject_id and subject_type of the payload are kept.
  void emit_audit(const std::string& event_type, const Json& payload);
  void register_owned_migration(const std::string& revision_id, MigrationStep upgrade, MigrationStep downgrade);
  // The process's API-key store; throws as above without a host, UnavailableError
  // ("API key manager is not available") when the core has none.
  std::shared_ptr<APIKeyManager> get_api_key_manager() const;

 private:
  ModuleHost& require_host() const;

  std::string module_name_;
  std::shared_ptr<ModuleLogger> logger_;
  std::optional<std::string> module_path_;
  std::shared_ptr<ModuleHost> host_;
};

class QV_SDK_API BaseModule {
 public:
  BaseModule();
  virtual ~BaseModule();
  BaseModule(const BaseModule&) = delete;
  BaseModule& operator=(const BaseModule&) = delete;

  virtual ModuleMetadata get_metadata() const = 0;
  // Once, before the first start; the base keeps the context.
  virtual void on_load(ModuleContext& context);
  // At every start; the base sets "started".
  virtual void on_start();
  // At every stop; the base sets "stopped".
  virtual void on_stop();
  // The base sets "disabled"; the core never calls it.
  virtual void on_unload();

  ModuleStatus status() const { return status_.load(std::memory_order_acquire); }
  // The context given to on_load (null before).
  ModuleContext* context() const { return context_; }

 protected:
  void set_status(ModuleStatus s) { status_.store(s, std::memory_order_release); }

 private:
  std::atomic<ModuleStatus> status_{ModuleStatus::loaded};
  ModuleContext* context_ = nullptr;
};

// ---- module-owned migrations ------------------------------------------------------------

struct ModuleMigrationSpec {
  std::string revision_id;
  std::string module_name;
  MigrationStep upgrade;
  MigrationStep downgrade;  // kept, never run by the core
};

// One per process, in memory only.
class QV_SDK_API ModuleMigrationRegistry {
 public:
  ModuleMigrationRegistry();
  ~ModuleMigrationRegistry();
  // A second registration of the same module and revision replaces the pair in its place.
  void register_migration(const std::string& module_name, const std::string& revision_id, MigrationStep upgrade,
                          MigrationStep downgrade);
  std::vector<ModuleMigrationSpec> list_for_module(const std::string& module_name) const;
  std::optional<ModuleMigrationSpec> get(const std::string& module_name, const std::string& revision_id) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

QV_SDK_API ModuleMigrationRegistry& get_module_migration_registry();
// Runs the module's upgrades in revision-id text order; the first failure is logged and
// rethrown, later ones do not run. True when all succeeded.
QV_SDK_API bool apply_owned_migrations(const std::string& module_name, ModuleLogger& logger);

// ---- ports of typed modules -------------------------------------------------------------

class QV_SDK_API DatabaseDriverPort {
 public:
  virtual ~DatabaseDriverPort();
  virtual Json connect() = 0;
  virtual Json disconnect() = 0;
  virtual Json execute_query(const std::string& query, const Json& parameters = Json::array()) = 0;
  virtual std::string get_driver_name() const = 0;
};

class QV_SDK_API ServiceDiscoveryProviderPort {
 public:
  virtual ~ServiceDiscoveryProviderPort();
  // Service name -> its map (endpoints and metadata). May block.
  virtual Json discover_services() = 0;
  virtual bool is_available() = 0;
  virtual std::string get_name() const = 0;
};

// One schema statement of a module class, run at every start after the core's.
struct ModuleSchemaMigration {
  std::string description;
  std::string sql;
};

}  // namespace qv::sdk

extern "C" {
using qv_module_abi_version_fn = int (*)();
using qv_module_create_fn = qv::sdk::BaseModule* (*)();
using qv_module_schema_migrations_fn = void (*)(std::vector<qv::sdk::ModuleSchemaMigration>* out);
// The runtime-apply hook of module.json ("apply:on_config" names on_config in apply.so of the
// module's directory): called after a configuration change while the module runs.
using qv_module_config_apply_fn = void (*)(qv::sdk::ModuleHost* host);
}

#define QV_MODULE(ModuleClass)                                                                        \
  extern "C" __attribute__((visibility("default"))) int qv_module_abi_version() { return QV_MODULE_ABI_VERSION; } \
  extern "C" __attribute__((visibility("default"))) qv::sdk::BaseModule* qv_module_create() { return new ModuleClass(); }

#define QV_MODULE_SCHEMA_MIGRATIONS(function)                                                   \
  extern "C" __attribute__((visibility("default"))) void qv_module_schema_migrations(          \
      std::vector<qv::sdk::ModuleSchemaMigration>* out) {                                       \
    *out = function();                                                                          \
  }
