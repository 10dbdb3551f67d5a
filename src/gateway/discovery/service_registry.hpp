#pragma once
// The gateway's picture of the services it reaches through discovery: the service map rebuilt
// at every refresh from the providers in their fixed order (Docker, Kubernetes, Consul, etcd,
// static), and the health table filled by the probes. The proxy asks it, for every request to a
// discovered service, which endpoint gets the request.
//
// The service map and the health table are immutable snapshots swapped whole on change. From
// them the registry prepares, per service, what the request path needs (a route: the usable
// endpoints, the balancing resolved, whether any endpoint is healthy), again at every refresh,
// every probe's verdict and every change of the balancing settings; a request reads its
// service's route with one lock-free load. Refresh and health pass are single-flight: a call made
// while one runs returns at once. Asynchronous operations run on an io thread of an http::Runtime.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/discovery/endpoint.hpp"
#include "gateway/discovery/health_checker.hpp"
#include "gateway/routing/load_balancer.hpp"
#include "gateway/routing/session_manager.hpp"
#include "http/async_utils.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/snapshot_cell.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::gateway {

// Service name -> entry, in the order the refresh met them.
struct ServicesSnapshot {
  std::vector<std::string> order;
  std::unordered_map<std::string, ServiceEntry> services;
  const ServiceEntry* find(const std::string& name) const {
    auto it = services.find(name);
    return it == services.end() ? nullptr : &it->second;
  }
};

// Endpoint key -> record of one service.
using ServiceHealth = std::unordered_map<std::string, HealthRecord>;

// Service name -> its records. A probe publishes a new table that shares every other service's
// records and copies only its own. Records are never removed.
struct HealthTable {
  std::unordered_map<std::string, std::shared_ptr<const ServiceHealth>> records;
  // The service's records, or nullptr when none of its endpoints was probed.
  const ServiceHealth* service(const std::string& name) const;
  const HealthRecord* find(const std::string& service, const std::string& key) const;
};

// An endpoint chosen for one request; `keep` keeps the record alive.
struct ChosenEndpoint {
  std::shared_ptr<const void> keep;
  const EndpointRecord* endpoint = nullptr;
  // What has_healthy_endpoints would say, read from the same snapshots.
  bool has_healthy = false;
  ConnectionCount* connections = nullptr;  // the balancer's count of (service, endpoint key)
  explicit operator bool() const { return endpoint != nullptr; }
};

// One service of the map as the request path reads it, made from the map, the health table and
// the balancer's settings of one moment.
struct ServiceRoute {
  std::shared_ptr<const ServicesSnapshot> services;  // holds the endpoint records
  BalancedService balanced;
  bool has_healthy = false;
};

// The routes by place: a service keeps its place for the registry's life, so a caller may note
// it (the proxy does, per routing rule). A place without a route: the service is not in the map
// or has no endpoint.
struct RouteTable {
  std::shared_ptr<const StringMap<std::uint32_t>> places = std::make_shared<const StringMap<std::uint32_t>>();
  std::vector<std::shared_ptr<const ServiceRoute>> routes;
  const ServiceRoute* at(std::uint32_t place) const { return place < routes.size() ? routes[place].get() : nullptr; }
};

struct RegistryOptions {
  double refresh_interval = 30;  // seconds between passes of the background loop
  double probe_pause = 0.1;      // seconds after every probe of a health pass
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RandomSource> random;
  // Runs one probe (endpoint with service_name, probe kind, options) and gives the probe result
  // map; empty: the registry's HealthChecker. Tests put a fake here.
  std::function<boost::asio::awaitable<Json>(Json endpoint, std::string check_type, Json options)> probe;
};

class ServiceRegistry {
 public:
  using Options = RegistryOptions;

  // Builds the providers named in service_discovery.providers (default docker, static) in the
  // fixed order, then the health checker, balancer and session manager from their sections.
  explicit ServiceRegistry(ConfigLoader& config, Options options = {});
  // With the given providers (tests, extensions), in the given order.
  ServiceRegistry(ConfigLoader& config, std::vector<std::shared_ptr<ServiceDiscoveryProvider>> providers,
                  Options options = {});
  ~ServiceRegistry();

  boost::asio::awaitable<void> refresh();
  boost::asio::awaitable<void> health_check_all();
  boost::asio::awaitable<bool> check_health(const std::string& service, const EndpointRecord& endpoint);
  // Refresh, then health pass, then the pause, until stop_auto_refresh(); errors logged.
  boost::asio::awaitable<void> auto_refresh();
  void stop_auto_refresh();

  std::shared_ptr<const ServicesSnapshot> services() const { return services_.load(); }
  std::shared_ptr<const HealthTable> health() const { return health_.load(); }

  // A copy of the entry, or none.
  std::optional<ServiceEntry> get_service(const std::string& service) const;
  // Changes the live entry's metadata[key] until the next refresh replaces the map (the
  // load-balancing admin API writes `load_balancing` this way). False for an unknown service.
  bool set_service_metadata(const std::string& service, const std::string& key, Json value);
  Json get_all_services() const;
  ChosenEndpoint choose_endpoint(const std::string& service, const std::optional<std::string>& client_ip = std::nullopt,
                                 const std::optional<std::string>& algorithm = std::nullopt,
                                 const std::optional<std::string>& session_id = std::nullopt);
  bool has_healthy_endpoints(const std::string& service) const;

  // The request path: the place of a service's route (given when new, kept for good), and the
  // choice for one request by place or by name (choose_endpoint with the configured algorithm).
  // client_ip "" means none.
  std::uint32_t route_place(const std::string& service);
  ChosenEndpoint choose(std::uint32_t place, std::string_view client_ip, std::optional<std::string_view> session_id);
  ChosenEndpoint choose(std::string_view service, std::string_view client_ip, std::optional<std::string_view> session_id);
  std::shared_ptr<const RouteTable> routes() const { return routes_.load(); }

  std::vector<std::string> search_services_by_tag(const std::string& tag) const;
  std::vector<std::string> search_services_by_environment(const std::string& environment) const;
  std::vector<std::string> search_services_by_version(const std::string& version) const;
  std::optional<Json> get_service_status(const std::string& service) const;
  std::optional<Json> get_service_metrics(const std::string& service) const;

  LoadBalancer& load_balancer() { return *load_balancer_; }
  SessionManager& session_manager() { return *session_manager_; }
  const HealthChecker& health_checker() const { return *health_checker_; }
  const std::vector<std::shared_ptr<ServiceDiscoveryProvider>>& providers() const { return providers_; }
  std::vector<std::string> provider_names() const;

  // The provider kinds built for a service_discovery.providers list, in the fixed order
  // docker, kubernetes, consul, etcd, static (unknown names ignored; not a list: the default).
  static std::vector<std::string> providers_to_build(const Json& configured);

 private:
  struct Indexes {
    std::map<std::string, std::vector<std::string>> by_tag, by_environment, by_version;
  };
  void init_components();
  static std::vector<std::shared_ptr<ServiceDiscoveryProvider>> build_providers(ConfigLoader& config, const Logger& log);
  boost::asio::awaitable<void> refresh_pass();
  boost::asio::awaitable<void> health_pass();
  void publish_services(std::shared_ptr<const ServicesSnapshot> snap);
  // Prepares the service's route again (the newest map and health table); every service when
  // none is named.
  void reroute(const std::string* service = nullptr);
  std::shared_ptr<const ServiceRoute> make_route(const std::string& service, const std::shared_ptr<const ServicesSnapshot>& snap,
                                                 const HealthTable& health);
  static ChosenEndpoint choose_in(const std::shared_ptr<const RouteTable>& table, const ServiceRoute* route,
                                  LoadBalancer& lb, SessionManager& sessions, std::string_view client_ip,
                                  std::optional<std::string_view> session_id);
  std::string local_now() const;

  ConfigLoader& config_;
  Options options_;
  Logger log_{"gateway.registry"};
  std::vector<std::shared_ptr<ServiceDiscoveryProvider>> providers_;
  std::unique_ptr<HealthChecker> health_checker_;
  std::unique_ptr<LoadBalancer> load_balancer_;
  std::unique_ptr<SessionManager> session_manager_;

  SnapshotCell<ServicesSnapshot> services_;
  SnapshotCell<HealthTable> health_;
  SnapshotCell<Indexes> indexes_;
  SnapshotCell<RouteTable> routes_;
  std::mutex write_mu_;  // a refresh publishes the service map and its indexes together
  std::mutex route_mu_;  // one route writer at a time, each from the newest map and health table
  http::SingleFlight refresh_flight_;
  http::SingleFlight health_flight_;
  std::atomic<bool> stop_{false};
  http::AsyncSemaphore stop_signal_{0};  // released by stop_auto_refresh(): ends the loop's pause at once
};

}  // namespace qv::gateway
