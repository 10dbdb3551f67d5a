#pragma once
// Registry and loader of typed modules: the built-in driver and discovery modules registered by
// the host, and directory modules (module.json beside a shared object) found under the
// application root's modules directory, then the resource root's. Records live until the process
// ends; code is never unloaded. Shared by the admin API's worker threads: the maps are guarded
// by a short lock and handed out as copies.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "extensions/module_metadata.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/version.hpp"
#include "quillvane/module.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::extensions {

// The code behind a module: for a directory module its shared object's entry points; built-ins
// carry only the name of the core class that serves them.
struct ModuleClass {
  std::string name;
  std::filesystem::path file;
  qv_module_create_fn create = nullptr;
  qv_module_schema_migrations_fn schema_migrations = nullptr;

  // The class-level schema statements (none without the entry point).
  std::vector<sdk::ModuleSchemaMigration> get_schema_migrations() const;
};

// disable_module's refusal of a required module.
class RequiredModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModuleManager {
 public:
  // resource_modules_dir is searched after modules_dir, when it exists and differs.
  explicit ModuleManager(std::filesystem::path modules_dir, std::filesystem::path resource_modules_dir = {});

  // Checks the manifest's core_version_min (same major and minor as the core); false (logged)
  // when refused. Replaces a record of the same name.
  bool register_module(const std::string& name, ModuleType type, std::shared_ptr<const ModuleClass> module_class,
                       const std::optional<ModuleMetadata>& metadata = std::nullopt,
                       const std::filesystem::path& module_path = {}, bool is_required = false);
  bool load_module_from_path(const std::filesystem::path& dir);
  // {manifest name: loaded}, in visiting order; the first directory carrying a name wins.
  Json load_all_modules();
  // True when the module is registered afterwards (loading one copied in while serving).
  bool try_load_installed_module(const std::string& name);

  bool enable_module(const std::string& name);
  // False for an unregistered name; RequiredModuleError for a required one.
  bool disable_module(const std::string& name);
  // A new instance of an enabled module's class; null (logged) when it cannot be built.
  std::shared_ptr<sdk::BaseModule> create_module_instance(const std::string& name);

  std::optional<ModuleInfo> get_module(const std::string& name) const;
  // In registration order.
  std::vector<ModuleInfo> modules() const;
  // The type's list in registration order (a name registered twice stands twice).
  std::vector<ModuleInfo> get_modules_by_type(ModuleType type) const;
  std::vector<std::string> module_names_of_type(ModuleType type) const;
  bool is_module_loaded(const std::string& name) const;
  bool is_module_enabled(const std::string& name) const;
  std::shared_ptr<const ModuleClass> get_module_class(const std::string& name) const;
  // Every registered class, enabled or not, in registration order.
  std::vector<std::pair<std::string, std::shared_ptr<const ModuleClass>>> module_classes() const;

  // {is_compatible, error, core_version_min}; {is_compatible: true} without a manifest.
  Json compatibility_of(const ModuleInfo& info) const;
  Json module_summary(const ModuleInfo& info) const;
  // Directory modules of modules_dir not registered: {name: available-module map}.
  Json discover_available_modules() const;
  Json get_all_modules_info(bool include_available = false) const;
  // {module name: [containers whose name or a label value holds it]}; empty without an engine.
  // Blocking.
  Json check_module_containers() const;

  // The manifest record of a registered module, else modules_dir/<name>/module.json.
  std::optional<ModuleMetadata> resolve_module_metadata(const std::string& name) const;
  bool has_module_config(const std::string& name) const;
  std::optional<Json> get_module_config_schema(const std::string& name) const;

  const std::filesystem::path& modules_dir() const { return modules_dir_; }
  const VersionManager& version_manager() const { return versions_; }

 private:
  // The search directories that exist: modules_dir, then the resource root's.
  std::vector<std::filesystem::path> search_dirs() const;
  // Refusal text of the compatibility rule, nothing when compatible.
  std::optional<std::string> compatibility_refusal(const std::string& name, const ModuleMetadata& md) const;
  Json available_entry(const ModuleMetadata& md, const std::filesystem::path& dir) const;

  Logger log_{"core.module_manager"};
  std::filesystem::path modules_dir_;
  std::filesystem::path resource_modules_dir_;
  VersionManager versions_;
  mutable std::mutex mu_;
  std::vector<ModuleInfo> modules_;
  std::map<ModuleType, std::vector<std::string>> by_type_;
  std::vector<std::pair<std::string, std::shared_ptr<const ModuleClass>>> classes_;
};

// The main code file of a module directory: <name>.so, <name with "_" for "-">.so or module.so.
std::optional<std::filesystem::path> find_module_code_file(const std::filesystem::path& dir, const std::string& name);
// Opens the shared object (never closed) and reads its entry points. Throws std::runtime_error
// for a file that cannot be loaded or was built for another module ABI; null create when it
// exports no module class.
ModuleClass open_module_code(const std::filesystem::path& file);

// `modules.disabled` of the configuration: a list of names (anything else counts as empty).
std::set<std::string> get_disabled_module_names(const Json& config);
// Disables every registered module named there; enables none.
void apply_disabled_from_config(ModuleManager& manager, const Json& config);
// Add or remove the name in `modules.disabled` (sorted, each once, the key dropped when empty)
// and save the whole file: (saved, error text).
std::pair<bool, std::optional<std::string>> persist_module_disabled(ConfigLoader& loader, const std::string& name);
std::pair<bool, std::optional<std::string>> persist_module_enabled(ConfigLoader& loader, const std::string& name);

}  // namespace qv::extensions
