#pragma once
// A plugin whose variants (probe/*.cpp) differ in their metadata and in how they misbehave.
// When PROBE_DIR is set it notes there what the core made it do: "<name>-ctor.log" (one line per
// construction), "<name>-start.log" (one line per start). It answers GET .../ping with its name
// when it may register routes, and refuses a configuration holding "reject": true.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "quillvane/plugin.hpp"

namespace probe {

inline void note(const std::string& file, const std::string& line) {
  const char* dir = std::getenv("PROBE_DIR");
  if (!dir || !*dir) return;
  std::ofstream(std::string(dir) + "/" + file, std::ios::app) << line << "\n";
}

class ProbePlugin : public qv::sdk::BasePlugin {
 public:
  explicit ProbePlugin(qv::sdk::PluginContext& ctx) : BasePlugin(ctx), name_(qv::sdk::exported_metadata().name) {
#ifdef PROBE_THROWS
    throw std::runtime_error("probe constructor refuses");
#endif
    note(name_ + "-ctor.log", ctx.permissions().empty() ? "bare" : "granted");
  }
  qv::sdk::PluginMetadata get_metadata() const override { return qv::sdk::exported_metadata(); }
  bool validate_config() override { return config().value("reject", false) != true; }
  void start() override {
    note(name_ + "-start.log", "start");
    qv::sdk::PluginContext& ctx = context();
    if (ctx.has_permission("register_routes")) {
      std::string name = name_;
      ctx.register_route("/ping", {"ping", "Answers the plugin's name"},
                         [name](qv::sdk::Request&) { return qv::sdk::Response::text(name); });
    }
    ctx.get_logger().info("probe " + name_ + " started with token=abc123");
  }

 private:
  std::string name_;
};

}  // namespace probe
