#pragma once
// Registered modules: the built-in driver and discovery modules and the directory modules
// found under modules/. The extensions area completes it (code loading, enable/disable,
// functional-module runtime).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

enum class ModuleType { db_driver, sd_provider, protocol, integration, auth, security, functional };
std::string_view to_text(ModuleType t);
std::optional<ModuleType> module_type_from_text(std::string_view text);

struct ModuleMetadata {
  std::string name;
  std::string version = "1.0.0";
  std::string module_type;
  std::optional<std::string> core_version_min;
  std::string description;
  std::string author;
  bool is_proprietary = false;
  Json raw = Json::object();  // the manifest as read

  static ModuleMetadata from_json(const Json& manifest);
  // modules/<name>/module.json under the application root when it exists, else the defaults
  // with the given name.
  static ModuleMetadata load_for_module_name(const std::string& name, const Json& defaults,
                                             const std::filesystem::path& app_root);
};

struct ModuleInfo {
  std::string name;
  ModuleType type = ModuleType::functional;
  std::string module_class;  // the class behind the module ("MySQLDriver", ...)
  ModuleMetadata metadata;
  bool is_loaded = false;
  bool is_enabled = false;
  bool is_required = false;
  std::filesystem::path module_path;  // empty for modules without a directory
};

class ModuleManager {
 public:
  // Directory modules are searched in the first directory, then the second.
  ModuleManager(std::filesystem::path app_modules_dir, std::filesystem::path bundle_modules_dir);

  // Checks the core compatibility of the metadata; false (logged) when refused or on error.
  bool register_module(const std::string& name, ModuleType type, const std::string& module_class,
                       const ModuleMetadata& metadata, bool required);
  // Every directory with a module.json (first directory wins for a name): name -> loaded.
  std::map<std::string, bool> load_all_modules();

  std::optional<ModuleInfo> get_module(const std::string& name) const;
  // In registration order.
  std::vector<ModuleInfo> modules() const;

 private:
  Logger log_{"core.module_manager"};
  std::filesystem::path app_dir_;
  std::filesystem::path bundle_dir_;
  mutable std::mutex mu_;
  std::vector<ModuleInfo> modules_;
};

}  // namespace qv::host
