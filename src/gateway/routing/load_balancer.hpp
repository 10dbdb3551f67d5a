#pragma once
// Picks one endpoint of a service for one request: a live sticky binding first, else the
// service's algorithm (round robin, least connections, weighted round robin, IP hash, random).
// Per-service counters and settings live here; every operation is thread-safe and short.
//
// A discovered service is prepared once per change (its usable endpoints, the algorithm in
// force, the weights, its counters and session numbers: a BalancedService the registry
// publishes) and picked from per request without a lookup by name or a shared lock: the
// round-robin index and the connection counts are atomics. Only weighted round robin, whose
// table of current weights moves as a whole, takes a lock, and that one is the service's own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

class LoadBalancer;
class SessionManager;

inline constexpr const char* kAlgorithms[] = {"round_robin", "least_connections", "weighted_round_robin", "ip_hash",
                                              "random"};
bool is_known_algorithm(std::string_view name);

// In the order of kAlgorithms; unknown: a name that is none of them (round robin runs).
enum class BalancingAlgorithm : std::uint8_t { round_robin, least_connections, weighted_round_robin, ip_hash, random, unknown };

// One endpoint handed to the balancer: the record and the copy's `health` status.
struct BalancerCandidate {
  const EndpointRecord* endpoint = nullptr;
  // health.status of the copy; nullopt when the copy carries no health map (or one without a status).
  std::optional<std::string_view> health_status;
  bool unhealthy() const { return health_status && *health_status == "unhealthy"; }
};

struct BalancerState;

// The connection count of one endpoint key of a service; lives as long as the balancer.
struct ConnectionCount {
  ConnectionCount(std::string k, BalancerState* s) : key(std::move(k)), service(s) {}
  const std::string key;
  BalancerState* const service;
  std::atomic<long long> n{0};
  std::atomic<std::uint64_t> listed{0};  // when first counted (0: never): the statistics' order
};

// A service's own state: the round-robin index and the weighted sequence.
struct BalancerState {
  explicit BalancerState(LoadBalancer& lb) : owner(lb) {}
  LoadBalancer& owner;
  std::atomic<long long> rr_index{0};
  std::atomic<bool> has_index{false};
  std::atomic<bool> has_counts{false};
  std::atomic<std::uint64_t> active{0};  // when it first got an index or counts (0: never)
  std::mutex weights_mu;  // the service's weighted sequence
  std::vector<std::pair<std::string, long long>> current_weights;  // endpoint key -> current weight, entry order
};

struct BalancedEndpoint {
  const EndpointRecord* record = nullptr;
  ConnectionCount* connections = nullptr;  // of (service, key)
  std::uint32_t session_key = 0;           // the key's number with the session manager
  long long weight = 1;                    // weighted round robin
};

// A service as prepare() resolved it for its endpoints and settings of the moment.
struct BalancedService {
  std::string name;
  // Usable: not marked unhealthy, in the given order; every endpoint when none is usable.
  std::vector<BalancedEndpoint> usable;
  BalancingAlgorithm algorithm = BalancingAlgorithm::round_robin;
  std::string unknown_algorithm;            // the name, when it is none of the five
  std::optional<std::string> weight_error;  // weighted round robin: a weight that is not a number
  long long total_weight = 0;
  BalancerState* state = nullptr;
  std::uint32_t session_service = 0;  // the name's number with the session manager
  double session_lifetime = 0;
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

  // The service resolved for a list of endpoints (not empty) under the settings now: what
  // pick() needs per request. sessions: the manager pick() will be given (its numbers), or null.
  BalancedService prepare(const std::string& service, std::span<const BalancerCandidate> endpoints,
                          const std::optional<std::string>& algorithm, const Json* service_config,
                          SessionManager* sessions);
  // choose_endpoint over a prepared service: an index into its usable list. client_ip "" means
  // none. Never throws (see choose_endpoint).
  std::size_t pick(const BalancedService& service, std::string_view client_ip,
                   std::optional<std::string_view> session_id, SessionManager* sessions);

  void increment_connections(const std::string& service, const std::string& endpoint_key);
  void decrement_connections(const std::string& service, const std::string& endpoint_key);
  // The same on a count prepare() gave.
  static void count_in(ConnectionCount& c);
  static void count_out(ConnectionCount& c);

  // Called after set_algorithm or set_weights changed the settings (the registry prepares its
  // services again). Set once, before requests.
  void on_settings_changed(std::function<void()> f) { settings_changed_ = std::move(f); }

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
  // One service in the snapshot: its state and its counters by key.
  struct ServiceView {
    BalancerState* state = nullptr;
    StringMap<ConnectionCount*> counts;
  };
  struct Tables {
    std::shared_ptr<const Json> settings;
    StringMap<ServiceView> services;
    std::vector<std::string> order;  // services in the order they got state
  };

  // The service's entry in this thread's snapshot, made first when missing; the reference lasts
  // until this thread reads the snapshot again.
  const ServiceView& view_of(const std::string& service, const Tables*& tables);
  ConnectionCount* counter_of(const std::string& service, const std::string& endpoint_key);
  // The counter of (service, endpoint key), nullptr when never made; answered from this
  // thread's last one first, as a request raises and lowers the same count.
  ConnectionCount* counted(const std::string& service, const std::string& endpoint_key, bool make);
  // Publishes settings changed by f (f gets the settings object).
  template <class F>
  void change_settings(F&& f);
  // The algorithm by rules: per-service override, service entry, default, "round_robin".
  static std::string_view algorithm_in(const Json& settings, const std::string& service, const Json* service_config);
  // The weight map in force (override, else settings), or nullptr when neither is set and non-empty.
  static const Json* weight_map_in(const Json& settings, const std::string& service, const Json* service_config);
  static long long weight_value(const Json& w);
  static Json counts_json(const ServiceView& v);
  static Json weights_json(BalancerState& st);
  // Sets a statistics flag of the service the first time (and its place in their order).
  void mark(BalancerState& st, std::atomic<bool> BalancerState::*flag);
  static void list_count(ConnectionCount& c);
  std::size_t weighted_pick(const BalancedService& s);
  [[gnu::cold]] void log_unknown(const BalancedService& s) const;
  [[gnu::cold]] void log_moved(const BalancedService& s, std::string_view session_id, SessionManager& sessions,
                               std::uint32_t bound) const;
  [[gnu::cold]] void log_failure(const BalancedService& s, const std::string& failure) const;

  std::shared_ptr<RandomSource> random_;
  Logger log_{"gateway.load_balancer"};
  SnapshotCell<Tables> tables_;
  // Owners of what the snapshots point at (never freed before the balancer); written only inside
  // tables_.update, whose writers wait for each other.
  std::deque<std::unique_ptr<BalancerState>> states_;
  std::deque<std::unique_ptr<ConnectionCount>> counters_;
  std::atomic<std::uint64_t> next_listed_{1};  // the order of first counts and first activity
  struct LastCounter {
    std::string service, key;
    ConnectionCount* counter = nullptr;  // counters live as long as the balancer: the memo stays exact
  };
  PerThread<LastCounter> last_counter_;
  std::function<void()> settings_changed_;
};

}  // namespace qv::gateway
