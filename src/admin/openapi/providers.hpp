#pragma once
// The four sources of operations of the OpenAPI document and the overlay files laid over it.
// A path map is a JSON object: OpenAPI path -> {lower-case method -> operation}.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/component_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::admin::openapi {

class CoreApiDocRegistry;

// One route of the web application: its rule text as registered and its methods.
struct ScannedRoute {
  std::string rule;
  std::vector<std::string> methods;
};

// One routing rule as the service provider and the classifier read it.
struct ServiceRuleView {
  std::optional<std::string> module;
  std::optional<std::string> service;
  std::string path_prefix;
  std::optional<std::vector<std::string>> methods;
};

// The tag of a path: "/api", "/v1", "/admin" dropped, first segment, words title-cased and
// joined ("user-groups" -> "UserGroups"); "General" when nothing is left.
std::string tag_from_path(std::string_view path);
// The generated operation of a route (keys that would be null are left out).
Json stub_operation(std::string_view openapi_path, std::string_view method, std::string_view full_path,
                    const std::optional<Json>& parameters);

Json build_core_path_operations(const std::vector<ScannedRoute>& routes, const CoreApiDocRegistry& docs,
                                const std::vector<std::string>& extra_excluded = {});
Json build_plugin_path_operations(const std::vector<PluginRouteRecord>& records);
Json build_module_path_operations(const std::vector<APIEndpointInfo>& endpoints);
Json build_service_path_operations(const std::vector<ServiceRuleView>& rules, const std::set<std::string>& public_plugins);

// The first of: api_explorer.overlays_dir (absolute, or under app_root), app_root/openapi-overlays,
// app_root/docs/technical/openapi-overlays that is a directory holding a "*.yaml" file; links resolved.
std::optional<std::filesystem::path> resolve_overlays_dir(const Json& config, const std::filesystem::path& app_root);
// The number of "*.yaml" files directly in dir (0 when it cannot be read).
std::size_t count_yaml_files(const std::filesystem::path& dir);

// Limits of one overlay file: it is supplied with the installation, but a broken or hostile
// one must not stall or crash a rebuild.
inline constexpr std::size_t kOverlayMaxBytes = 512 * 1024;
inline constexpr std::size_t kOverlayMaxNodes = 20000;
inline constexpr std::size_t kOverlayMaxDepth = 64;
inline constexpr std::size_t kOverlayMaxFiles = 64;

// An overlay text as a tree; throws std::runtime_error past the limits or on a syntax error.
Json parse_overlay_text(const std::string& text);
// base with overlay laid over it: maps merged key by key, anything else replaced.
void deep_merge(Json& base, const Json& overlay);
// One overlay's paths and components merged into the document.
void merge_overlay(Json& spec, const Json& overlay);

class OpenAPIOverlayMerger {
 public:
  // Every "*.yaml" file of dir in name order merged over spec; unusable files are skipped with
  // a log line.
  Json merge_into_spec(Json spec, const std::filesystem::path& dir) const;

 private:
  Logger log_{"core.openapi.overlays"};
};

}  // namespace qv::admin::openapi
