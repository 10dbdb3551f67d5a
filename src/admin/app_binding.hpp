#pragma once
// What the admin registries reach of the application manager, which lives above this area: the
// module and plugin records and their directories, and the web host's component registry. The
// host implements it and binds it to the menu and page managers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::admin {

class ComponentManager;

// A module or plugin and its directory.
struct ExtensionDirectory {
  std::string name;
  std::filesystem::path dir;
};

class AppBinding {
 public:
  virtual ~AppBinding() = default;
  // Whether the module exists and is enabled; nothing when there is no module manager to ask.
  virtual std::optional<bool> module_enabled(const std::string& name) const = 0;
  // Whether the plugin is loaded; nothing when there is no plugin manager to ask.
  virtual std::optional<bool> plugin_loaded(const std::string& name) const = 0;
  // The enabled modules that have a directory (which may not exist), in the module manager's order.
  virtual std::vector<ExtensionDirectory> enabled_modules() const = 0;
  // Every loaded plugin with its directory (which may not exist), in load order.
  virtual std::vector<ExtensionDirectory> loaded_plugins() const = 0;
  // The web host's component registry; null when it has none.
  virtual std::shared_ptr<ComponentManager> component_registry() const = 0;
};

}  // namespace qv::admin
