/*
 * Decides from an OpenAPI path alone which part of the system serves an operation, and writes that
 * verdict into the operation. The sets and the rule map are filled once, at construction, and
 * classify only reads them. Its result goes to apply_extensions, which needs no classifier state.
 * A path that fits no branch keeps the default source, core.
 */
#include "admin/openapi/api_source_classifier.hpp"

#include "admin/openapi/path_text.hpp"
#include "admin/openapi/providers.hpp"

namespace qv::admin::openapi {

ApiSourceClassifier::ApiSourceClassifier(std::set<std::string> active_plugins, std::set<std::string> router_modules,
                                         std::set<std::string> plugin_public_modules,
                                         std::map<std::string, std::string> service_rules)
    : active_plugins_(std::move(active_plugins)),
      router_modules_(std::move(router_modules)),
      public_plugins_(std::move(plugin_public_modules)),
      service_rules_(std::move(service_rules)) {}

ApiSourceClassifier ApiSourceClassifier::from_webserver(const std::vector<std::string>& loaded_plugins,
                                                        const std::vector<std::string>& route_plugins,
                                                        const std::vector<std::string>& public_plugins,
                                                        const std::vector<ServiceRuleView>& rules) {
  std::set<std::string> active(loaded_plugins.begin(), loaded_plugins.end());
  active.insert(route_plugins.begin(), route_plugins.end());
  std::set<std::string> modules;
  std::map<std::string, std::string> services;
  for (const ServiceRuleView& r : rules) {
    // A rule without a module has nothing to be keyed by, so it adds neither a module nor a
    // service.
    if (!r.module || r.module->empty()) continue;
    modules.insert(*r.module);
    // Assignment lets a later service replace an earlier one, while a later rule without a service
    // leaves the earlier one standing.
    if (r.service && !r.service->empty()) services[*r.module] = *r.service;
  }
  return ApiSourceClassifier(std::move(active), std::move(modules),
                             std::set<std::string>(public_plugins.begin(), public_plugins.end()), std::move(services));
}

ApiSourceInfo ApiSourceClassifier::classify(std::string_view path, std::string_view) const {
  const std::vector<std::string_view> segs = path_segments(path);
  ApiSourceInfo info;
  if (segs.size() >= 2 && segs[0] == "plugins") {
    info.source = "plugin";
    info.plugin_name = std::string(segs[1]);
  } else if (segs.size() >= 3 && segs[0] == "v1" && segs[1] == "admin") {
    // Only an active plugin's name changes the verdict here: /v1/admin/db/tables stays core unless
    // a plugin called db is active.
    const std::string third(segs[2]);
    if (active_plugins_.count(third)) {
      info.source = "plugin";
      info.plugin_name = third;
    }
  } else if (segs.size() >= 2 && segs[0] == "module") {
    const std::string name(segs[1]);
    // Plugins are tested before routing rules, so a name in both is reported as a plugin and its
    // target service is not shown.
    if (public_plugins_.count(name) || active_plugins_.count(name)) {
      info.source = "plugin";
      info.plugin_name = name;
    } else if (auto it = service_rules_.find(name); it != service_rules_.end()) {
      info.source = "service";
      info.via_module = name;
      info.target_service = it->second;
    } else {
      // The gateway prefix alone is enough for this verdict; the name need not be known.
      info.source = "module";
      info.via_module = name;
    }
  }
  return info;
}

void ApiSourceClassifier::apply_extensions(Json& op, const ApiSourceInfo& info) {
  op["x-api-source"] = info.source;
  if (info.plugin_name) op["x-plugin-name"] = *info.plugin_name;
  if (info.via_module) op["x-via-module"] = *info.via_module;
  if (info.target_service) op["x-target-service"] = *info.target_service;
}

}  // namespace qv::admin::openapi
