#pragma once
// The system's own OpenAPI 3.0 document. A rebuild gathers the operations of the four
// providers, marks each with its source, lays the overlay files over the result and publishes
// it as one immutable snapshot; readers take the admin, public and per-user filtered views.
// One rebuild runs at a time; the filtered-document cache has its own lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/openapi/providers.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {
class Clock;
}

namespace qv::admin::openapi {

class CoreApiDocRegistry;

// What a rebuild reads of the running system.
struct OpenApiInputs {
  std::vector<ScannedRoute> routes;  // the application's routes in registration order
  std::vector<PluginRouteRecord> plugin_routes;
  std::vector<std::string> public_plugins;
  // Without a web server there are no module or service operations and the classifier knows
  // only the plugins of the route registry.
  bool has_webserver = false;
  std::vector<APIEndpointInfo> endpoints;
  std::vector<ServiceRuleView> rules;
  std::vector<std::string> loaded_plugins;
};
// with_webserver false: only the routes and the plugin route registry (has_webserver false).
using OpenApiInputSource = std::function<OpenApiInputs(bool with_webserver)>;

struct OpenApiGeneratorOptions {
  std::string title = "Quillvane API";
  std::string version;
  std::string base_url = "/api";
  Json config = Json::object();  // the generator's own copy; later reloads are not seen
  std::filesystem::path app_root;
  OpenApiInputSource inputs;
  std::shared_ptr<Clock> clock;
  const CoreApiDocRegistry* docs = nullptr;  // none: the process-wide registry
};

inline constexpr std::size_t kFilteredCacheMaxEntries = 64;

class OpenAPISpecGenerator {
 public:
  explicit OpenAPISpecGenerator(OpenApiGeneratorOptions options);

  // The full rebuild; throws whatever a provider throws, leaving the document and cache as they were.
  void rebuild(bool with_webserver = true);
  // rebuild() with its failure logged ("Ошибка rebuild OpenAPI spec: ...") and swallowed.
  void register_routes_from_app(bool with_webserver = true);

  Json get_spec() const;
  Json get_admin_spec() const;
  Json get_public_spec() const;
  // Throws std::invalid_argument when api_explorer.spec_cache_ttl_sec is not a whole number.
  Json get_filtered_spec(std::string_view scope = "admin", std::string_view source = "all",
                         const std::optional<std::vector<std::string>>& user_permissions = std::nullopt,
                         std::string_view mode = "hide", bool is_admin = false);
  void invalidate_cache();
  std::size_t cache_size() const;
  // How many filtered documents were computed rather than taken from the cache.
  std::uint64_t filtered_computations() const { return computations_.load(); }

  // The generator's own configuration (api_explorer.overlays_dir is recorded here at start).
  Json config() const;
  void set_config_value(const std::string& section, const std::string& key, Json value);

  Json full_base() const;
  Json admin_base() const;
  Json public_base() const;

 private:
  std::shared_ptr<const Json> current() const;
  double now_seconds() const;

  OpenApiGeneratorOptions opts_;
  const CoreApiDocRegistry& docs_;
  OpenAPIOverlayMerger overlays_;
  Logger log_{"core.openapi"};

  std::mutex rebuild_mu_;
  mutable std::mutex spec_mu_;
  std::shared_ptr<const Json> spec_;
  mutable std::mutex config_mu_;

  mutable std::mutex cache_mu_;
  std::map<std::string, Json> cache_;
  std::deque<std::string> cache_order_;
  double cache_time_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> computations_{0};  // bumped by every emptying, so a late store is dropped
};

}  // namespace qv::admin::openapi
