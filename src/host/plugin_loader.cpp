/*
 * Finds built-in plugin files and turns a shared object into a plugin instance. builtin_files
 * lists the candidates, builtin_name derives a plugin's name from such a file, and load opens a
 * file, checks its ABI version and only then runs its factory.
 */
#include "host/plugin_loader.hpp"

#include <dlfcn.h>

#include <algorithm>

namespace qv::host {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSuffix = "_plugin.so";
}

std::vector<fs::path> PluginLoader::builtin_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The size test also keeps the subtraction below from wrapping around for names shorter than
    // the suffix.
    if (!e.is_regular_file(ec) || name.size() <= kSuffix.size() || name.starts_with("_") || name.starts_with(".")) continue;
    if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) out.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes the load order repeatable.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

std::string PluginLoader::builtin_name(const fs::path& file) {
  std::string name = file.filename().string();
  // "auth_plugin.so" has 14 characters and the suffix 10, so the first 4 remain: "auth". Any other
  // name only loses its extension.
  if (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return name.substr(0, name.size() - kSuffix.size());
  return file.stem().string();
}

std::shared_ptr<sdk::Plugin> PluginLoader::load(const fs::path& file) {
  // RTLD_NOW makes unresolved symbols fail here rather than in a later call; RTLD_LOCAL keeps this
  // plugin's symbols out of the lookup for objects loaded afterwards.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* err = dlerror();
    throw PluginLoadError(std::string("cannot load ") + file.string() + ": " + (err ? err : "unknown error"));
  }
  auto abi = reinterpret_cast<qv_plugin_abi_version_fn>(dlsym(handle, "qv_plugin_abi_version"));
  auto create = reinterpret_cast<qv_plugin_create_fn>(dlsym(handle, "qv_plugin_create"));
  // The handle is not closed: RTLD_NODELETE keeps the code mapped for the life of the process.
  if (!abi || !create) throw PluginLoadError(file.string() + " exports no plugin entry points");
  // Compared before create runs, because an object built for another ABI may lay out sdk::Plugin
  // differently.
  int version = abi();
  if (version != QV_PLUGIN_ABI_VERSION) {
    throw PluginLoadError(file.string() + " was built for plugin ABI " + std::to_string(version) + ", the core has " +
                          std::to_string(QV_PLUGIN_ABI_VERSION));
  }
  sdk::Plugin* raw = nullptr;
  try {
    raw = create();
  } catch (const std::exception& e) {
    throw PluginLoadError(std::string("plugin constructor failed: ") + e.what());
  } catch (...) {
    throw PluginLoadError("plugin constructor failed");
  }
  if (!raw) throw PluginLoadError(file.string() + " created no plugin");
  // The shared_ptr takes ownership and releases the object with delete, so the factory must return
  // one made with new.
  return std::shared_ptr<sdk::Plugin>(raw);
}

}  // namespace qv::host
