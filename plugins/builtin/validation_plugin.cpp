// The built-in validation plugin. The core requires it; request validation is done by the core's
// own guards, so the plugin only takes part in the plugin lifecycle.
#include "quillvane/plugin.hpp"

namespace {

class ValidationPlugin : public qv::sdk::BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  qv::sdk::PluginMetadata get_metadata() const override { return qv::sdk::exported_metadata(); }
  void start() override {
    if (skip_if_disabled()) return;
    context().get_logger().info("Плагин validation запущен");
  }
};

}  // namespace

QV_PLUGIN(ValidationPlugin, R"({"name": "validation", "version": "1.0.0", "description": "Встроенный плагин валидации",
                               "author": "Quillvane", "dependencies": [], "permissions": []})")
