#pragma once
// Where an operation comes from (core, a module behind the gateway, a plugin, or a backend
// service behind a routing rule), written into the operation as x-api-source and the names
// that go with it.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::admin::openapi {

struct ServiceRuleView;

struct ApiSourceInfo {
  std::string source = "core";  // core, module, plugin or service
  std::optional<std::string> plugin_name;
  std::optional<std::string> via_module;
  std::optional<std::string> target_service;
};

class ApiSourceClassifier {
 public:
  ApiSourceClassifier() = default;
  ApiSourceClassifier(std::set<std::string> active_plugins, std::set<std::string> router_modules,
                      std::set<std::string> plugin_public_modules, std::map<std::string, std::string> service_rules);

  // From the running system: the loaded plugins joined with the plugins that registered routes,
  // the public plugin set, and the modules and services of the routing rules (the last rule of
  // a module naming a service wins).
  static ApiSourceClassifier from_webserver(const std::vector<std::string>& loaded_plugins,
                                            const std::vector<std::string>& route_plugins,
                                            const std::vector<std::string>& public_plugins,
                                            const std::vector<ServiceRuleView>& rules);

  // The method takes no part in the decision.
  ApiSourceInfo classify(std::string_view openapi_path, std::string_view method = "GET") const;
  // x-api-source always (replacing any); the names only where the verdict has them.
  static void apply_extensions(Json& operation, const ApiSourceInfo& info);

 private:
  std::set<std::string> active_plugins_;
  std::set<std::string> router_modules_;
  std::set<std::string> public_plugins_;
  std::map<std::string, std::string> service_rules_;
};

}  // namespace qv::admin::openapi
