#pragma once
// The database configuration file a backend service publishes (or an operator places in a local
// directory tree): where it is, how it is fetched and read, and a cache of successful HTTP
// fetches. Nothing here raises for a network, file or parse failure: each answers a failure map
// {success: false, error, service_name[, config_path]}. The fetches block (worker pool).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "containers/routes/service_directory.hpp"
#include "kernel/json.hpp"

namespace qv {
class Clock;
}

namespace qv::ops {

inline constexpr const char* kDefaultServiceDbConfigPath = "/config/database.json";
inline constexpr const char* kUnsafeConfigPath = "Недопустимый путь к конфигурации";
// A published file larger than this is refused ("Ответ слишком большой").
inline constexpr std::size_t kMaxServiceDbConfigBytes = 1024 * 1024;

enum class ConfigFormat { json, yaml, toml };
// By the lower-cased path's ending: .json, .yml/.yaml, .toml; anything else JSON.
ConfigFormat config_format_of(std::string_view path);
// The document of a text; throws with the parser's text. An empty YAML document is {}.
Json parse_config_text(std::string_view text, ConfigFormat format);

// The first non-empty (trimmed) of: the metadata's database_config_path, the configuration's
// services_database.default_config_path, the service's routing.static_services entry's
// database_config_path, then "/config/database.json".
std::string get_config_path_for_service(std::string_view service_name, const Json& service_metadata,
                                        const Json& global_config);

// A failure map (success false or a non-empty error).
bool is_failed_config(const Json& result);

// Whether a service name may name a directory: no "/", "\", "..", NUL or control character.
bool is_safe_service_name(std::string_view service_name);

class ServiceDatabaseConfigFetcher {
 public:
  // `global_config` gives the live configuration (read at every path resolution). A null TTL
  // disables the cache.
  ServiceDatabaseConfigFetcher(std::function<Json()> global_config, std::optional<double> cache_ttl_seconds = 300.0,
                               std::shared_ptr<Clock> clock = nullptr);

  // HTTP first when preferred and the service has endpoints; the local file when that fails and
  // a local base is given (or when HTTP is not preferred).
  Json get_service_database_config(const std::string& service_name, const containers::ServiceView& service,
                                   const std::optional<std::string>& config_path = std::nullopt,
                                   bool prefer_http = true,
                                   const std::optional<std::string>& local_base_path = std::nullopt);
  Json fetch_from_http(const std::string& service_name, const containers::ServiceView& service,
                       const std::optional<std::string>& config_path = std::nullopt);
  Json fetch_from_file(const std::string& service_name, const std::string& file_path);

  // The file under <base>/<service>/ that `path` names, links and ".." resolved; none when it
  // would lie outside the service's directory (or that directory outside the base).
  static std::optional<std::string> safe_local_config_path(const std::string& local_base_path,
                                                           const std::string& service_name, const std::string& path);

  std::size_t cached_entries() const;

 private:
  std::string resolve_path(const std::string& service_name, const containers::ServiceView& service) const;

  std::function<Json()> global_config_;
  std::optional<double> ttl_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;  // guards cache_ only; fetches run outside it
  std::map<std::pair<std::string, std::string>, std::pair<Json, std::chrono::steady_clock::time_point>> cache_;
};

}  // namespace qv::ops
