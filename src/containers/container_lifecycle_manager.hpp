#pragma once
// The one object through which the process starts, stops (draining the requests it forwarded),
// removes and cleans up service containers. Shared by all threads.
//
// Tracking is on the proxy path: the tracked ids map to atomic counts in a snapshot that only
// start, stop and remove replace, so track_request_start/end take no lock and allocate nothing.
// Starts and stops are coroutines: engine calls go to the worker pool, the drain sleeps on a
// timer, and stops take turns on a one-permit semaphore, so a waiting stop holds no thread.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "containers/container_service.hpp"
#include "containers/request_tracker.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/snapshot_cell.hpp"

namespace qv::http {
class AsyncSemaphore;
}

namespace qv::containers {

enum class ContainerRuntime { docker, containerd, podman };

// Absent fields are not applied; disk_quota is carried only.
struct ResourceLimits {
  std::optional<long long> cpu_quota, cpu_period, memory, memory_swap, disk_quota;
};

// Only network_mode and ports reach a new container.
struct NetworkConfig {
  std::optional<std::string> network_mode;
  std::optional<Json> ports;  // {"8080/tcp": "18080"}
  std::optional<std::vector<std::string>> dns;
  std::optional<Json> extra_hosts;
};

struct StartOptions {
  std::string image;
  std::optional<std::string> name;
  std::vector<std::string> command;
  Json environment = Json::object();  // text -> text
  Json labels = Json::object();       // text -> text
  std::optional<ResourceLimits> resource_limits;
  std::optional<NetworkConfig> network_config;
  Json volumes = Json::object();  // host path or volume -> {bind, mode}
};

class ContainerLifecycleManager : public RequestTracker {
 public:
  // config: the `container_lifecycle` section. Throws std::invalid_argument for a runtime other
  // than docker, containerd or podman. engine: where the engine is (default: the environment's).
  explicit ContainerLifecycleManager(const Json& config = Json::object(),
                                     std::optional<EngineSettings> engine = std::nullopt,
                                     std::shared_ptr<Clock> clock = nullptr);
  ~ContainerLifecycleManager() override;

  ContainerRuntime runtime() const { return runtime_; }
  std::string runtime_name() const;
  int graceful_timeout() const { return graceful_timeout_; }
  const ContainerService& container_service() const { return *service_; }
  const std::shared_ptr<const ContainerService>& container_service_ptr() const { return service_; }

  // The next four run engine calls through the calling io thread's runtime.
  boost::asio::awaitable<Json> start_container(StartOptions options);
  // Creates a container from a whole creation body (Image and everything else the engine takes),
  // joins it to the further networks ([[network, EndpointConfig], ...]) before starting it, and
  // tracks it; a container that was created but did not start is removed again.
  boost::asio::awaitable<Json> start_from_body(Json body, std::optional<std::string> name,
                                               Json networks = Json::array());
  boost::asio::awaitable<Json> stop_container(std::string container_id, std::optional<int> timeout = std::nullopt,
                                              bool force = false);
  boost::asio::awaitable<Json> remove_container(std::string container_id, bool force = false);
  // Blocking (worker thread): removals are forced and never drain.
  Json cleanup_unused_containers(int age_hours = 24, const Json& exclude_labels = Json::object());

  void track_request_start(const std::string& container_id) override;
  void track_request_end(const std::string& container_id) override;
  bool is_shutdown_requested(const std::string& container_id) const;
  long long get_active_requests_count(const std::string& container_id) const;
  bool is_tracked(const std::string& container_id) const;

  // Tracking without the engine: for a container started elsewhere on this manager's behalf.
  void track_container(const std::string& container_id);
  void untrack_container(const std::string& container_id);

  // The engine's create body for these options (pure).
  static Json creation_body(const StartOptions& options);

 private:
  struct Count {
    std::atomic<long long> n{0};
  };
  using Tracked = std::unordered_map<std::string, std::shared_ptr<Count>>;

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn);
  void set_shutdown(const std::string& id, bool on);
  void forget(const std::string& id);
  Json remove_now(const std::string& container_id, bool force);

  Json config_;
  ContainerRuntime runtime_ = ContainerRuntime::docker;
  int graceful_timeout_ = 30;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const ContainerService> service_;
  SnapshotCell<Tracked> tracked_;
  mutable std::mutex flags_mu_;
  std::unordered_map<std::string, bool> shutdown_;
  std::unique_ptr<http::AsyncSemaphore> stop_lock_;  // one permit
  Logger log_{"containers.lifecycle"};
};

}  // namespace qv::containers
