#pragma once
// Picks one endpoint of a service for one request: a live sticky binding first, else the
// service's algorithm (round robin, least connections, weighted round robin, IP hash, random).
// Per-service counters and settings live here; every operation is thread-safe and short.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/endpoint.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

class SessionManager;

inline constexpr const char* kAlgorithms[] = {"round_robin", "least_connections", "weighted_round_robin", "ip_hash",
                                              "random"};
bool is_known_algorithm(std::string_view name);

// One endpoint handed to the balancer: the record and the copy's `health` status.
struct BalancerCandidate {
  const EndpointRecord* endpoint = nullptr;
  // health.status of the copy; nullopt when the copy carries no health map (or one without a status).
  std::optional<std::string_view> health_status;
  bool unhealthy() const { return health_status && *health_status == "unhealthy"; }
};

class LoadBalancer {
 public:
  // settings: the `load_balancing` section (an empty map when absent).
  explicit LoadBalancer(const Json& settings, std::shared_ptr<RandomSource> random = nullptr);

  // Index into `endpoints` of the chosen one; nullopt for an empty list. Never throws: a failure
  // while balancing is logged and answered with the first usable endpoint (without binding).
  // service_config: the service's metadata (its optional `load_balancing` map overrides).
  std::optional<std::size_t> choose_endpoint(const std::string& service, std::span<const BalancerCandidate> endpoints,
                                             const std::optional<std::string>& algorithm = std::nullopt,
                                             const std::optional<std::string>& client_ip = std::nullopt,
                                             const Json* service_config = nullptr,
                                             const std::optional<std::string>& session_id = std::nullopt,
                                             SessionManager* sessions = nullptr);

  void increment_connections(const std::string& service, const std::string& endpoint_key);
  void decrement_connections(const std::string& service, const std::string& endpoint_key);

  // The statistics map (one service, or every service with an index or counts when none).
  Json get_statistics(const std::optional<std::string>& service = std::nullopt) const;
  // The distribution view; `endpoints` are endpoint maps that may carry `health` and `weight`.
  Json get_load_distribution(const std::string& service, const Json& endpoints, const Json* service_config = nullptr) const;

  bool set_algorithm(const std::string& service, const std::string& algorithm);
  bool set_weights(const std::string& service, const Json& weights);

  // The settings map as changed in memory.
  Json settings() const;
  // The algorithm by the settings alone (service entry, default, "round_robin").
  std::string configured_algorithm(const std::string& service) const;

 private:
  struct ServiceState {
    bool has_index = false;
    long long rr_index = 0;
    bool has_weights = false;
    std::vector<std::pair<std::string, long long>> current_weights;  // endpoint key -> current weight, entry order
    bool has_counts = false;
    std::unordered_map<std::string, long long> connections;  // endpoint key -> count
    std::vector<std::string> connection_order;                // keys in the order they were counted
  };
  ServiceState& state_locked(const std::string& service);
  // The algorithm by rules: per-service override, service entry, default, "round_robin".
  std::string_view algorithm_locked(const std::string& service, const Json* service_config) const;
  // The weight map in force (override, else settings), or nullptr when neither is set and non-empty.
  const Json* weight_map_locked(const std::string& service, const Json* service_config) const;
  static long long weight_value(const Json& w);
  Json counts_json(const ServiceState& st) const;
  static Json weights_json(const ServiceState& st);

  Json settings_;
  std::shared_ptr<RandomSource> random_;
  Logger log_{"gateway.load_balancer"};
  mutable std::mutex mu_;
  std::unordered_map<std::string, ServiceState> state_;
  std::vector<std::string> service_order_;  // services in the order they first got state
};

}  // namespace qv::gateway
