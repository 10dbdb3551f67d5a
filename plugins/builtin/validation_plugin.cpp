// The built-in validation plugin. The core requires it to be present; request validation is
// done by the core's own guards, so the plugin only announces itself.
#include "quillvane/plugin.hpp"

namespace {

class ValidationPlugin : public qv::sdk::Plugin {
 public:
  qv::sdk::PluginMetadata metadata() const override {
    qv::sdk::PluginMetadata m;
    m.name = "validation";
    m.version = "1.0.0";
    m.description = "Встроенный плагин валидации";
    m.author = "Quillvane";
    return m;
  }
  void on_load(qv::sdk::PluginContext& context) override { context.log_info("Плагин validation загружен"); }
};

}  // namespace

QV_DECLARE_PLUGIN(ValidationPlugin)
