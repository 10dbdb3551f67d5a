// The built-in authentication plugin. The core requires it to be present; authentication
// itself is done by the core's own services, so the plugin only announces itself.
#include "quillvane/plugin.hpp"

namespace {

class AuthPlugin : public qv::sdk::Plugin {
 public:
  qv::sdk::PluginMetadata metadata() const override {
    qv::sdk::PluginMetadata m;
    m.name = "auth";
    m.version = "1.0.0";
    m.description = "Встроенный плагин аутентификации";
    m.author = "Quillvane";
    return m;
  }
  void on_load(qv::sdk::PluginContext& context) override { context.log_info("Плагин auth загружен"); }
};

}  // namespace

QV_DECLARE_PLUGIN(AuthPlugin)
