#pragma once
// The modules admin API (blueprint api_modules_v1, prefix /api/v1/admin): listings, details,
// enable and disable, types, the module registry and installation, and module configuration.
// Administrators only.
#include <functional>
#include <memory>
#include <string>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"
#include "kernel/logger.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::extensions {

class ModuleManager;
class ModuleRuntime;

struct ModulesApiSources {
  // Null before the application manager has loaded the modules.
  std::function<std::shared_ptr<ModuleManager>()> manager;
  std::function<std::shared_ptr<ModuleRuntime>()> runtime;
  ConfigLoader* config = nullptr;
  // The required-component list names the module; null when there is no list.
  std::function<bool(const std::string&)> listed_as_required;
};

// The module registry's address when the configuration names none.
inline constexpr const char* kDefaultModuleRegistryUrl = "https://registry.quillvane.io/modules/";

void register_api_modules_routes(http::Blueprint& bp, ModulesApiSources sources, http::RouteGuards guards,
                                 Logger log);

}  // namespace qv::extensions
