/*
 * Builds the callbacks through which the update check and the readiness report read the running
 * system. They fetch their data when called, not when built, so later configuration changes and a
 * later attached application manager are seen.
 */
#include "host/updates_host.hpp"

#include "admin/openapi/api_explorer_readiness.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/plugin_manager.hpp"
#include "host/app_manager.hpp"
#include "host/composition.hpp"
#include "host/host_slots.hpp"
#include "host/openapi_host.hpp"
#include "kernel/config_loader.hpp"
#include "market/updates_config.hpp"

namespace qv::host {

market::UpdateCheckSources update_check_sources(const Services& s) {
  market::UpdateCheckSources sources;
  // Holds a reference into the services, so the configuration must outlive the returned sources;
  // the slots below are captured by value.
  sources.config = [&config = s.config] { return config.get_all(); };
  // Returns an object keyed by module name, which stays empty while there is no application or
  // module manager.
  sources.modules = [slots = s.slots]() -> Json {
    Json out = Json::object();
    AppManager* am = slots->app_manager();
    auto manager = am ? am->module_manager() : nullptr;
    if (!manager) return out;
    for (const auto& m : manager->modules())
      out[m.name] = Json{{"name", m.name},
                         {"version", m.version},
                         {"type", std::string(extensions::to_text(m.module_type))},
                         {"enabled", m.is_enabled}};
    return out;
  };
  sources.plugins = [slots = s.slots]() -> Json {
    AppManager* am = slots->app_manager();
    auto manager = am ? am->plugin_manager() : nullptr;
    return manager ? manager->get_all_plugins(false) : Json::object();
  };
  return sources;
}

market::UpdatesReadinessSources updates_readiness_sources(const Services& s) {
  market::UpdatesReadinessSources sources;
  sources.updates_config = [&config = s.config] { return market::resolved_updates_config(&config); };
  // Refers to the whole Services object, which must still exist when this is called.
  sources.api_explorer_readiness = [&s] {
    return admin::openapi::build_api_explorer_readiness(api_explorer_readiness_context(s));
  };
  return sources;
}

// The sources are a temporary used within this call, so their references into s hold.
Json updates_readiness_report(const Services& s) { return market::build_updates_readiness(updates_readiness_sources(s)); }

}  // namespace qv::host
