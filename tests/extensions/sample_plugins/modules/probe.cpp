// Functional modules that misbehave in one way each (PROBE_MODE): load_fails throws from
// on_load, start_fails_once from its first on_start, menu_only registers a menu item and no
// routes. Each notes its lifecycle calls in PROBE_DIR/<mode>.log when that is set.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "quillvane/module.hpp"

namespace {

using namespace qv::sdk;

void note(const std::string& line) {
  const char* dir = std::getenv("PROBE_DIR");
  if (dir && *dir) std::ofstream(std::string(dir) + "/" PROBE_MODE ".log", std::ios::app) << line << "\n";
}

class Probe : public BaseModule {
 public:
  ModuleMetadata get_metadata() const override { return {PROBE_MODE, "1.0.0", "functional"}; }
  void on_load(ModuleContext& ctx) override {
    BaseModule::on_load(ctx);
    note("load");
    if (std::string(PROBE_MODE) == "load_fails") throw std::runtime_error("probe load refused");
    if (std::string(PROBE_MODE) == "menu_only") {
      MenuItem item;
      item.id = "probe-menu";
      item.label = "Probe";
      item.path = "/admin/probe";
      ctx.register_admin_menu_item(item);
    }
  }
  void on_start() override {
    note("start");
    if (std::string(PROBE_MODE) == "start_fails_once" && starts_++ == 0) throw std::runtime_error("probe start refused");
    BaseModule::on_start();
  }
  void on_stop() override {
    note("stop");
    BaseModule::on_stop();
  }

 private:
  int starts_ = 0;
};

}  // namespace

QV_MODULE(Probe)
