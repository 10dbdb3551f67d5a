#include "admin/plugin_route_registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace qv::admin {

void PluginRouteRegistry::register_plugin_route(const std::string& plugin, const std::string& full_path,
                                                std::vector<std::string> methods,
                                                std::optional<std::vector<std::string>> permissions,
                                                std::string summary, std::string description,
                                                const std::string& kind) {
  if (kind != "admin" && kind != "plugin" && kind != "public")
    throw std::invalid_argument("Unknown plugin route kind: " + kind);
  if (methods.empty()) methods.push_back("GET");
  std::string path = full_path.rfind("/api", 0) == 0 ? full_path.substr(4) : full_path;
  std::lock_guard lock(mu_);
  routes_.push_back(PluginRouteRecord{plugin, std::move(path), std::move(methods), std::move(permissions),
                                      std::move(summary), std::move(description), kind});
  if (kind == "public" && std::find(public_modules_.begin(), public_modules_.end(), plugin) == public_modules_.end())
    public_modules_.push_back(plugin);
}

std::vector<PluginRouteRecord> PluginRouteRegistry::routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<std::string> PluginRouteRegistry::public_modules() const {
  std::lock_guard lock(mu_);
  return public_modules_;
}

}  // namespace qv::admin
