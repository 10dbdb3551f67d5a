/*
 * Stands in for the application with public maps and flags that a test fills directly; FakeApp
 * answers the AppBinding queries from them at call time. A test writes extension files with put,
 * stores their folder in modules or plugins itself, and can count repeats in a text with
 * occurrences.
 */
#pragma once
// What the admin registries' tests share: an application binding over plain maps, extension
// directories in a temporary folder and counting log lines.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "admin/app_binding.hpp"
#include "admin/component_manager.hpp"
#include "support/test_env.hpp"

namespace qv::admin::test_app {

namespace fs = std::filesystem;

class FakeApp : public AppBinding {
 public:
  struct Module {
    bool enabled = true;
    fs::path dir;
  };
  // False makes module_enabled answer nullopt, which is distinct from false for an unknown or
  // disabled name. The two flags leave enabled_modules and loaded_plugins unaffected.
  bool has_modules = true;
  bool has_plugins = true;
  std::map<std::string, Module> modules;
  std::map<std::string, fs::path> plugins;  // loaded
  std::shared_ptr<ComponentManager> components = std::make_shared<ComponentManager>();

  std::optional<bool> module_enabled(const std::string& name) const override {
    if (!has_modules) return std::nullopt;
    auto it = modules.find(name);
    return it != modules.end() && it->second.enabled;
  }
  std::optional<bool> plugin_loaded(const std::string& name) const override {
    if (!has_plugins) return std::nullopt;
    return plugins.count(name) != 0;
  }
  std::vector<ExtensionDirectory> enabled_modules() const override {
    std::vector<ExtensionDirectory> out;
    // Results come in name order from the map, and an enabled module without a folder is left out.
    for (const auto& [name, m] : modules)
      if (m.enabled && !m.dir.empty()) out.push_back({name, m.dir});
    return out;
  }
  std::vector<ExtensionDirectory> loaded_plugins() const override {
    std::vector<ExtensionDirectory> out;
    for (const auto& [name, dir] : plugins) out.push_back({name, dir});
    return out;
  }
  std::shared_ptr<ComponentManager> component_registry() const override { return components; }
};

// <root>/<name>/<relative> with the text.
inline fs::path put(const fs::path& root, const std::string& relative, const std::string& text) {
  // An absolute relative path would replace root here.
  fs::path file = root / relative;
  fs::create_directories(file.parent_path());
  test::write_file(file.string(), text);
  return file;
}

inline int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // Matches do not overlap: "aa" in "aaaa" counts 2. The part must not be empty, or the search
  // would never move forward.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace qv::admin::test_app
