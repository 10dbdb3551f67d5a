// The built-in authentication plugin. The core requires it; sign-in, sessions and tokens are the
// core's own services, so the plugin only takes part in the plugin lifecycle.
#include "quillvane/plugin.hpp"

namespace {

class AuthPlugin : public qv::sdk::BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  qv::sdk::PluginMetadata get_metadata() const override { return qv::sdk::exported_metadata(); }
  void start() override {
    if (skip_if_disabled()) return;
    context().get_logger().info("Плагин auth запущен");
  }
};

}  // namespace

QV_PLUGIN(AuthPlugin, R"({"name": "auth", "version": "1.0.0", "description": "Встроенный плагин аутентификации",
                         "author": "Quillvane", "dependencies": [], "permissions": []})")
