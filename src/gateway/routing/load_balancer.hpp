#pragma once
// Picks one endpoint of a service for one request: a live sticky binding first, else the
// service's algorithm (round robin, least connections, weighted round robin, IP hash, random).
// Per-service counters and settings live here; every operation is thread-safe and short.
//
// Io threads pick and count without a shared lock: the settings and the per-service tables are
// an immutable snapshot (replaced whole by the rare writer that adds a service or an endpoint
// key, or changes a setting), the counters in it are atomics. Only weighted round robin, whose
// table of current weights moves as a whole, takes a lock, and that one is the service's own.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/discovery/endpoint.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/per_thread.hpp"
#include "kernel/snapshot_cell.hpp"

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
  // The connection count of one endpoint key of a service.
  struct ServiceState;
  struct Counter {
    Counter(std::string k, ServiceState* s) : key(std::move(k)), service(s) {}
    const std::string key;
    ServiceState* const service;
    std::atomic<long long> n{0};
  };
  struct ServiceState {
    std::atomic<long long> rr_index{0};
    std::atomic<bool> has_index{false};
    std::atomic<bool> has_counts{false};
    std::mutex weights_mu;  // the service's weighted sequence
    std::vector<std::pair<std::string, long long>> current_weights;  // endpoint key -> current weight, entry order
  };
  // One service in the snapshot: its state and its counters by key (in the order first counted).
  struct ServiceView {
    ServiceState* state = nullptr;
    StringMap<Counter*> counts;
    std::vector<Counter*> count_order;
  };
  struct Tables {
    std::shared_ptr<const Json> settings;
    StringMap<ServiceView> services;
    std::vector<std::string> order;  // services in the order they first got state
  };

  // The service's entry in this thread's snapshot, made first when missing; the reference lasts
  // until this thread reads the snapshot again.
  const ServiceView& view_of(const std::string& service, const Tables*& tables);
  Counter* counter_of(const std::string& service, const std::string& endpoint_key);
  // The counter of (service, endpoint key), nullptr when never counted; answered from this
  // thread's last one first, as a request raises and lowers the same count.
  Counter* counted(const std::string& service, const std::string& endpoint_key, bool make);
  // Publishes settings changed by f (f gets the settings object).
  template <class F>
  void change_settings(F&& f);
  // The algorithm by rules: per-service override, service entry, default, "round_robin".
  static std::string_view algorithm_in(const Json& settings, const std::string& service, const Json* service_config);
  // The weight map in force (override, else settings), or nullptr when neither is set and non-empty.
  static const Json* weight_map_in(const Json& settings, const std::string& service, const Json* service_config);
  static long long weight_value(const Json& w);
  static Json counts_json(const ServiceView& v);
  static Json weights_json(ServiceState& st);

  std::shared_ptr<RandomSource> random_;
  Logger log_{"gateway.load_balancer"};
  SnapshotCell<Tables> tables_;
  // Owners of what the snapshots point at (never freed before the balancer); written only inside
  // tables_.update, whose writers wait for each other.
  std::deque<std::unique_ptr<ServiceState>> states_;
  std::deque<std::unique_ptr<Counter>> counters_;
  struct LastCounter {
    std::string service, key;
    Counter* counter = nullptr;  // counters live as long as the balancer: the memo stays exact
  };
  PerThread<LastCounter> last_counter_;
};

}  // namespace qv::gateway
