#pragma once
// What the service operation routes need of the service registry and the metrics collector,
// which live above this area: the web host hands an adapter over them.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv::containers {

struct ServiceEndpointView {
  std::string host;
  int port = 80;
  std::string key;           // "host:port"
  std::string container_id;  // "" for an endpoint without a container
};

struct ServiceView {
  std::vector<ServiceEndpointView> endpoints;  // registry order
  Json metadata = Json::object();
};

class ServiceDirectory {
 public:
  virtual ~ServiceDirectory() = default;
  virtual std::optional<ServiceView> get_service(const std::string& service) const = 0;
  // The endpoint's latest health status ("healthy", "unhealthy", ...), "" when never probed.
  virtual std::string health_status(const std::string& service, const std::string& key) const = 0;
  // Probes the endpoint now and stores its record.
  virtual boost::asio::awaitable<bool> check_health(const std::string& service, const std::string& key) = 0;
  virtual boost::asio::awaitable<void> refresh() = 0;
  virtual void set_metadata(const std::string& service, const std::string& key, Json value) = 0;
  // The `performance` block of the service's metrics, {} when none.
  virtual Json performance_metrics(const std::string& service) const = 0;
};

}  // namespace qv::containers
