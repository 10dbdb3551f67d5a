// Built for another plugin ABI.
#include "probe.hpp"

// Defines by hand the metadata, version and create symbols, so that the reported version can
// differ from the header's: always QV_PLUGIN_ABI_VERSION plus 7.
extern "C" __attribute__((visibility("default"), used)) const char qv_plugin_metadata[] =
    R"({"name": "other_abi", "version": "1.0.0"})";
extern "C" __attribute__((visibility("default"))) int qv_plugin_abi_version() { return QV_PLUGIN_ABI_VERSION + 7; }
extern "C" __attribute__((visibility("default"))) qv::sdk::BasePlugin* qv_plugin_create(qv::sdk::PluginContext* ctx) {
  return new probe::ProbePlugin(*ctx);
}
