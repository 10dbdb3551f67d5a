#pragma once
// Loads plugin shared objects: dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE), ABI check and
// instance creation. Objects are never unloaded, so whatever a plugin registered stays callable.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/plugin.hpp"

namespace qv::host {

class PluginLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginLoader {
 public:
  // The built-in plugin files of a directory: regular files "<name>_plugin.so", sorted by name.
  static std::vector<std::filesystem::path> builtin_files(const std::filesystem::path& dir);
  // "auth" for ".../auth_plugin.so".
  static std::string builtin_name(const std::filesystem::path& file);
  // A new instance from the file; throws PluginLoadError (bad file, missing entry points, ABI
  // mismatch, a throwing constructor).
  static std::shared_ptr<sdk::Plugin> load(const std::filesystem::path& file);
};

}  // namespace qv::host
