#pragma once
// Turns a plugin's code file into a ready instance with its metadata. Plugins are shared
// objects opened with dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) and never closed: whatever
// they registered stays callable; a file replaced on disk is opened afresh at its next load,
// an unchanged one is not. A plugin directory holds "plugin.so"; built-in plugins are
// "<stem>_plugin.so" files. Source files of the same stem ("plugin.cpp") are never compiled or
// run here: in "binary" distribution mode one beside a plugin is refused and recorded.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/version.hpp"
#include "quillvane/plugin.hpp"

namespace qv::extensions {

class PluginContextImpl;
class PluginEnvironment;
class PluginRuntime;

// The loaded code of one plugin, registered in the process under its unit name
// ("plugins.<name>", "plugins.builtin.<stem>") from before its code runs until it is unloaded.
struct PluginCodeUnit {
  std::string unit_name;
  std::filesystem::path file;
};

struct LoadedPlugin {
  std::shared_ptr<sdk::BasePlugin> instance;  // keeps its context alive
  std::shared_ptr<PluginContextImpl> context;
  PluginCodeUnit unit;
  sdk::PluginMetadata metadata;
};

// The code file of a plugin directory for a distribution mode.
struct PluginCodeFile {
  std::optional<std::filesystem::path> compiled;        // the file to load
  std::optional<std::filesystem::path> refused_source;  // "binary" mode: a source file that is present
};
PluginCodeFile find_plugin_code_file(const std::filesystem::path& dir, DistributionMode mode);

// "auth" for "auth_plugin.so" (every "_plugin" removed from the stem).
std::string builtin_plugin_name(const std::filesystem::path& file);

// Process-wide registry of loaded unit names.
bool code_unit_registered(const std::string& unit_name);
void release_code_unit(const std::string& unit_name);

// The metadata text a plugin file exports, read from the file without loading it.
std::optional<sdk::PluginMetadata> read_exported_metadata(const std::filesystem::path& file);

class PluginLoader {
 public:
  PluginLoader(std::shared_ptr<PluginEnvironment> environment, std::weak_ptr<PluginRuntime> runtime);

  // "dev" or "binary" from app.distribution, else the build's own.
  DistributionMode distribution_mode() const;

  // Nothing on failure (logged).
  std::optional<LoadedPlugin> load_plugin_from_dir(const std::string& name, const std::filesystem::path& dir);
  std::optional<LoadedPlugin> load_builtin_plugin_from_file(const std::string& name, const std::filesystem::path& file);

  // The compiled built-in files of a directory, sorted by name.
  static std::vector<std::filesystem::path> discover_builtin_plugin_files(const std::filesystem::path& dir);

  // {is_compatible, error|warning, core_version_min}: the plugin's dependencies among the
  // loaded plugins and the stricter core_version_min of its metadata and of
  // <plugins_dir>/<name>/module.json against the running core.
  static Json check_plugin_compatibility(const std::string& name, const sdk::PluginMetadata* metadata,
                                         const std::filesystem::path& plugins_dir, const VersionManager& versions,
                                         const std::set<std::string>& loaded, const Logger& log);

 private:
  std::optional<LoadedPlugin> load_unit(const std::string& name, PluginCodeUnit unit,
                                        std::optional<std::string> plugin_path, bool builtin);
  void record_refused_source(const std::string& name, const std::filesystem::path& file);

  Logger log_{"core.plugins.loader"};
  std::shared_ptr<PluginEnvironment> env_;
  std::weak_ptr<PluginRuntime> runtime_;
  VersionManager versions_;
};

}  // namespace qv::extensions
