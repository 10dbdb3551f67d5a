#pragma once
// The base route group: start page, setup check and page, icon, Prometheus text, public runtime
// settings, and the older /api/base JSON API (administrator check, circuit breakers, database
// settings and connection test).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}
namespace qv::db {
class DatabaseManager;
}

namespace qv::host {

// What the base routes read of the gateway, monitoring and API-key areas; attached by them.
class CircuitBreakerView {
 public:
  virtual ~CircuitBreakerView() = default;
  // Breaker key -> CircuitBreakerSnapshot.
  virtual Json all_snapshots() = 0;
  // The snapshot of the service's breaker (no endpoint) or of one endpoint's; nullopt when none.
  virtual std::optional<Json> snapshot(const std::string& service, const std::optional<std::string>& endpoint) = 0;
  // Resets to closed; false when no such breaker exists.
  virtual bool reset(const std::string& service, const std::optional<std::string>& endpoint) = 0;
};
class PrometheusSource {
 public:
  virtual ~PrometheusSource() = default;
  virtual std::string prometheus_text() = 0;
};
class ApiKeyPrefixLookup {
 public:
  virtual ~ApiKeyPrefixLookup() = default;
  // The stored prefix of the API key with that id; nullopt when there is none.
  virtual std::optional<std::string> key_prefix(long long id) = 0;
};

class BaseRoutePorts {
 public:
  void set_circuit_breakers(std::shared_ptr<CircuitBreakerView> v);
  void set_metrics(std::shared_ptr<PrometheusSource> v);
  void set_api_keys(std::shared_ptr<ApiKeyPrefixLookup> v);
  std::shared_ptr<CircuitBreakerView> circuit_breakers() const;
  std::shared_ptr<PrometheusSource> metrics() const;
  std::shared_ptr<ApiKeyPrefixLookup> api_keys() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CircuitBreakerView> breakers_;
  std::shared_ptr<PrometheusSource> metrics_;
  std::shared_ptr<ApiKeyPrefixLookup> api_keys_;
};

// A breaker key of a path: the text before the first ':' is the service, the rest the endpoint.
std::pair<std::string, std::optional<std::string>> split_breaker_key(const std::string& key);

struct BaseRouteDeps {
  ConfigLoader* config = nullptr;
  // Connects the database when none is attached (blocking), and the one attached.
  std::function<void()> ensure_db;
  std::function<std::shared_ptr<db::DatabaseManager>()> database;
  std::shared_ptr<BaseRoutePorts> ports;
};

void register_base_routes(http::Blueprint& bp, BaseRouteDeps deps);

}  // namespace qv::host
