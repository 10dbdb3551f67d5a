#pragma once
// The `module.json` manifest of a module or plugin directory, read as modules and the plugin
// loader read it: one UTF-8 JSON object with the required texts name, version and
// module_type; versions must be semantic versions; config_schema_file (relative to the
// manifest) fills a missing or empty config_schema.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/version.hpp"

namespace qv::extensions {

struct ModuleManifest {
  std::string name;
  Version version;
  std::string module_type;
  std::optional<Version> core_version_required;
  std::optional<Version> core_version_min;
  std::optional<Version> core_version_max;
  std::vector<std::string> dependencies;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<Json> config_schema;
  std::optional<Json> config_bindings;
  std::optional<std::string> runtime_config_apply;

  // Throws std::runtime_error (or the version format error) for a file that cannot be read or
  // parsed, a missing required key, a malformed version or a schema file that is not JSON.
  static ModuleManifest load(const std::filesystem::path& path);
  static ModuleManifest from_json(const Json& manifest, const std::filesystem::path& base_dir = {});
};

}  // namespace qv::extensions
