#pragma once
// The `module.json` manifest of a module directory (also read by the plugin loader), the seven
// module types and the record of a registered module.
//
// A manifest is one UTF-8 JSON object with the required texts name, version and module_type;
// the four versions must be semantic versions; config_schema_file (relative to the manifest)
// fills a missing or empty config_schema. Other keys are ignored and not written back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/version.hpp"

namespace qv::extensions {

enum class ModuleType { db_driver, sd_provider, protocol, integration, auth, security, functional };
inline constexpr ModuleType kModuleTypes[] = {ModuleType::db_driver,   ModuleType::sd_provider, ModuleType::protocol,
                                              ModuleType::integration, ModuleType::auth,        ModuleType::security,
                                              ModuleType::functional};
std::string_view to_text(ModuleType t);
// The label of the type list ("Драйвер базы данных", ...).
std::string_view label_of(ModuleType t);
std::optional<ModuleType> module_type_from_text(std::string_view text);

struct ModuleMetadata {
  std::string name;
  Version version;
  std::string module_type;  // as written; the loader refuses values outside the seven
  std::optional<Version> core_version_required;
  std::optional<Version> core_version_min;
  std::optional<Version> core_version_max;
  std::vector<std::string> dependencies;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<Json> config_schema;
  std::optional<Json> config_bindings;
  std::optional<std::string> runtime_config_apply;

  ModuleMetadata() = default;
  // Versions as texts, parsed here (std::invalid_argument for a malformed one).
  ModuleMetadata(std::string name, std::string_view version, std::string module_type,
                 std::optional<std::string> core_version_min = std::nullopt);

  // Throws std::runtime_error (or the version format error) for a file that cannot be read or
  // parsed, a missing required key, a malformed version or a schema file that is not JSON.
  static ModuleMetadata load(const std::filesystem::path& path);
  static ModuleMetadata from_json(const Json& manifest, const std::filesystem::path& base_dir = {});
  // The external form: fixed key order, created_at the current UTC time.
  Json to_json() const;
  // Writes the external form (indent 2, UTF-8 as is) over the file; throws when it cannot.
  void save(const std::filesystem::path& path) const;
  // modules_dir/<name>/module.json when it exists (defaults ignored), else the defaults with
  // the given name. Throws like load for a manifest that cannot be read.
  static ModuleMetadata load_for_module_name(const std::string& name, const std::filesystem::path& modules_dir,
                                             const Json& defaults);

  bool has_config() const { return config_schema && config_schema->is_object() && !config_schema->empty(); }
};

// One registered module.
struct ModuleInfo {
  std::string name;
  std::string version;  // "unknown" for a module registered without a manifest
  ModuleType module_type = ModuleType::functional;
  ModuleMetadata metadata;
  bool has_metadata = false;
  std::filesystem::path module_path;  // empty for modules without a directory (built-ins)
  bool is_loaded = false;
  bool is_enabled = true;
  bool is_required = false;
};

// "stem:callable" -> (stem, callable), both trimmed; nothing without ":" or with an empty part.
std::optional<std::pair<std::string, std::string>> parse_runtime_config_apply(const std::string& text);

}  // namespace qv::extensions
