#pragma once
// Where a loaded plugin's files are: its context's plugin path, else the built-in folder for the
// built-in plugin names, else the folder named after it in the plugins directory. The one answer
// for its admin menu, pages and components and for the routes that serve its admin assets.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::host {

// The names of the plugins shipped as built-in files.
inline constexpr std::array<std::string_view, 6> kBuiltinPluginNames{"auth",  "security", "validation",
                                                                     "mail",  "cache",    "transform"};

// context_path: the plugin context's path (empty or absent: none). Empty when there is no
// context path and no plugins directory.
std::filesystem::path resolve_plugin_directory(const std::string& name, const std::optional<std::string>& context_path,
                                               const std::filesystem::path& plugins_dir);

}  // namespace qv::host
