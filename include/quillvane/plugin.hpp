#pragma once
// The plugin SDK: what a plugin shared object implements and what the core hands it.
// Plugins are loaded with dlopen and never unloaded. A plugin exports two C functions:
//   int qv_plugin_abi_version(void);            returns QV_PLUGIN_ABI_VERSION
//   qv::sdk::Plugin* qv_plugin_create(void);    a new instance, owned by the core
// QV_DECLARE_PLUGIN(ClassName) defines both.
#include <string>
#include <vector>

#include "quillvane/json.hpp"

#define QV_PLUGIN_ABI_VERSION 1

namespace qv::sdk {

struct PluginMetadata {
  std::string name;
  std::string version = "1.0.0";
  std::string description;
  std::string author;
  // Permissions the plugin asks for (access_service_registry, manage_schema, ...).
  std::vector<std::string> permissions;
};

// What the core offers a plugin. Grows with the SDK; plugins use only what they need.
class PluginContext {
 public:
  virtual ~PluginContext() = default;
  virtual std::string plugin_name() const = 0;
  // The directory the plugin was loaded from.
  virtual std::string plugin_path() const = 0;
  // The plugin's own settings (`plugins.config.<name>` of the configuration), a JSON object.
  virtual Json config() const = 0;
  virtual void log_info(const std::string& message) = 0;
  virtual void log_warning(const std::string& message) = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual PluginMetadata metadata() const = 0;
  // After loading, before anything else; the context outlives the plugin.
  virtual void on_load(PluginContext& context) { (void)context; }
  virtual void on_start() {}
  // Longer initialisation after every plugin has started (connections, warm-up); may block.
  virtual void initialize_async() {}
  virtual void on_stop() {}
  // Repeatable statements run at every start: a JSON array of [description, sql] pairs.
  virtual Json get_schema_migrations() { return Json::array(); }
};

}  // namespace qv::sdk

extern "C" {
using qv_plugin_abi_version_fn = int (*)();
using qv_plugin_create_fn = qv::sdk::Plugin* (*)();
}

#define QV_DECLARE_PLUGIN(ClassName)                                                  \
  extern "C" __attribute__((visibility("default"))) int qv_plugin_abi_version() {     \
    return QV_PLUGIN_ABI_VERSION;                                                     \
  }                                                                                   \
  extern "C" __attribute__((visibility("default"))) qv::sdk::Plugin* qv_plugin_create() { \
    return new ClassName();                                                           \
  }
