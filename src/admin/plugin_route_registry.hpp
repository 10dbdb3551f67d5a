#pragma once
// The routes plugins registered, kept for the OpenAPI document (which describes them with the
// core's routes). Records stay when their plugin stops or is unloaded. Shared by all threads.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::admin {

struct PluginRouteRecord {
  std::string plugin;
  std::string full_path;  // as registered with the application, e.g. "/api/plugins/x/<int:id>"
  std::string path;       // the OpenAPI path: without a leading "/api", variables as {name}
  std::vector<std::string> methods;
  std::optional<std::vector<std::string>> permissions;
  std::string summary;
  std::string description;
  std::string kind;  // "admin", "plugin" or "public"
};

// A route rule in OpenAPI form: every <converter:name> or <name> becomes {name}.
std::string openapi_rule(std::string_view rule);
// The OpenAPI path of a full route path: "/api" dropped when it starts "/api/", a leading "/"
// ensured, variables as {name}.
std::string openapi_path_of(std::string_view full_path);

class PluginRouteRegistry {
 public:
  // methods empty: GET. A "public" route adds the plugin to the public modules. Throws
  // std::invalid_argument for a kind outside the three.
  void register_plugin_route(const std::string& plugin, const std::string& full_path, std::vector<std::string> methods,
                             std::optional<std::vector<std::string>> permissions, std::string summary,
                             std::string description, const std::string& kind);

  // In registration order.
  std::vector<PluginRouteRecord> routes() const;
  // Plugins with public routes, in the order of their first one.
  std::vector<std::string> public_modules() const;
  // Empties both lists (nothing in the running system calls it).
  void clear_plugin_routes();

 private:
  mutable std::mutex mu_;
  std::vector<PluginRouteRecord> routes_;
  std::vector<std::string> public_modules_;
};

}  // namespace qv::admin
