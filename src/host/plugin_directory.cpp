/*
 * Picks a plugin's directory by fixed precedence without touching the disk, so the returned path
 * may not exist.
 */
#include "host/plugin_directory.hpp"

#include <algorithm>

namespace qv::host {

std::filesystem::path resolve_plugin_directory(const std::string& name, const std::optional<std::string>& context_path,
                                               const std::filesystem::path& plugins_dir) {
  if (context_path && !context_path->empty()) return *context_path;
  if (plugins_dir.empty()) return {};
  // Built-in plugins share one folder: under /p, "mail" gives /p/builtin and "foo" gives /p/foo.
  bool builtin = std::find(kBuiltinPluginNames.begin(), kBuiltinPluginNames.end(), name) != kBuiltinPluginNames.end();
  return builtin ? plugins_dir / "builtin" : plugins_dir / name;
}

}  // namespace qv::host
