/*
 * Builds the updater's settings by copying the loader's defaults, less the agent-only keys, and
 * assigning the configured keys over the copy.
 */
#include "market/updates_config.hpp"

#include <array>

#include "kernel/config_loader.hpp"

namespace qv::market {
namespace {

Json updater_defaults() {
  // The loader writes these for the update agent; nothing here reads them.
  static constexpr std::array<std::string_view, 5> kAgentOnly{
      "agent_allow_system_ops", "agent_service_name", "agent_state_dir", "agent_job_timeout_seconds",
      "agent_min_free_space_mb"};
  Json d = ConfigLoader::default_config()["updates"];
  for (auto key : kAgentOnly) d.erase(std::string(key));
  return d;
}

}  // namespace

// Filled during static initialisation, so an initialiser in another source file must not read it.
const Json DEFAULT_UPDATES_CONFIG = updater_defaults();

Json resolved_updates_config(const Json& section) {
  Json out = DEFAULT_UPDATES_CONFIG;
  if (section.is_object()) {
    // Assignment replaces nested values whole: a default {a: 1, b: 2} under a configured {b: 3}
    // ends as {b: 3}.
    for (auto it = section.begin(); it != section.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Json resolved_updates_config(const ConfigLoader* config) {
  if (config == nullptr) return DEFAULT_UPDATES_CONFIG;
  return resolved_updates_config(config->get("updates"));
}

bool updates_flag(const Json& resolved, std::string_view key, bool fallback) {
  if (!resolved.is_object()) return fallback;
  auto it = resolved.find(std::string(key));
  return it == resolved.end() ? fallback : json_flag(*it);
}

}  // namespace qv::market
