// A plugin that answers on listener ports of its own, with port hooks driven by its settings
// (plugins.<name>): refuse_user (a user id whose starts are refused), slow_start_seconds (an
// on_listener_start hook that takes this long) and no_handler (registers no port handler).
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quillvane/plugin.hpp"

#ifndef PORTS_NAME
#define PORTS_NAME "ports"
#endif

namespace {

using namespace qv::sdk;

class PortsPlugin : public BasePlugin {
 public:
  using BasePlugin::BasePlugin;
  PluginMetadata get_metadata() const override { return exported_metadata(); }

  void start() override {
    if (skip_if_disabled()) return;
    PluginContext& ctx = context();
    qv::Json config = ctx.get_config();
    if (!config.value("no_handler", false)) {
      ctx.register_port_handler([](PortCall& call) -> PortResult {
        const std::string& path = call.request.path;
        if (path == "/created") return std::pair<std::string, int>{"created", 201};
        if (path == "/nothing") return std::monostate{};
        if (path == "/five") return qv::Json(5);
        if (path == "/raise") throw std::runtime_error("port handler failed");
        return Response::text("port " + call.external_ref + " " + call.request.method + " " + path);
      });
    }
    if (config.contains("refuse_user")) {
      qv::Json refused = config["refuse_user"];
      ctx.register_port_hook("authorize_port_operation", [refused](const qv::Json& args) {
        if (args.value("user_id", qv::Json()) == refused) throw PermissionError("start refused by plugin");
      });
    }
    ctx.register_port_hook("validate_listener_metadata", [](const qv::Json& args) {
      if (args["metadata_json"].contains("reject")) throw ValueError("metadata rejected by plugin");
    });
    double slow = config.value("slow_start_seconds", 0.0);
    if (slow > 0) {
      ctx.register_port_hook("on_listener_start", [slow](const qv::Json&) {
        std::this_thread::sleep_for(std::chrono::duration<double>(slow));
      });
    }
  }
};

}  // namespace

QV_PLUGIN(PortsPlugin, R"({"name": ")" PORTS_NAME R"(", "version": "1.0.0", "description": "Port listeners",
                          "author": "Quillvane Tests", "dependencies": [], "permissions": []})")
