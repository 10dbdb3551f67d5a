// The runtime-apply hook of the demo module: writes the settings it is shown to the file named
// by DEMO_HOOK_OUT.
#include <cstdlib>
#include <fstream>

#include "quillvane/module.hpp"

extern "C" __attribute__((visibility("default"))) void on_config(qv::sdk::ModuleHost* host) {
  const char* out = std::getenv("DEMO_HOOK_OUT");
  if (out && *out) std::ofstream(out, std::ios::trunc) << host->module_config().dump();
}
