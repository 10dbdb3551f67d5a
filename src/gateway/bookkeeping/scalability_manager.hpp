#pragma once
// Horizontal-scaling bookkeeping: the table of gateway instances with heartbeats and the removal
// of instances that stopped beating, a bounded history of scaling samples with a report of
// recommendations and compliance flags, and a tag index of services. The table holds this
// process's own instance from construction on; register_instance is the entry point for others.
// Thread-safe.
#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class PeriodicTask;
}

namespace qv::gateway {

struct GatewayInstance {
  std::string instance_id;
  std::string host;
  long long port = 0;
  double started_at = 0, last_heartbeat = 0;  // Unix seconds
  long long active_requests = 0, total_requests = 0;
  Json metadata = Json::object();

  Json to_json() const;
};

struct ScalingMetrics {
  long long total_instances = 0, active_instances = 0, total_services = 0;
  double services_per_instance = 0, avg_requests_per_instance = 0, scaling_efficiency = 1.0;
  double timestamp = 0;

  Json to_json() const;
};

// The own instance id: the first 16 lowercase hex digits of the MD5 of "<host name>-<time>",
// the time written as Unix seconds with their fraction.
std::string make_instance_id(const std::string& host_name, double unix_seconds);

// Made with std::make_shared (the background tasks hold it weakly).
class ScalabilityManager : public std::enable_shared_from_this<ScalabilityManager> {
 public:
  // section: `scalability` (host, port, heartbeat_interval, instance_timeout, max_services,
  // service_index_enabled, max_metrics_history; coordination_backend is not read: the table is
  // always in memory). Unusable values take their default with a warning.
  explicit ScalabilityManager(const Json& section = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                              std::optional<std::string> host_name = std::nullopt);
  ~ScalabilityManager();

  // Starts the heartbeat and clean-up tasks on ex (first passes at once); a warning when running.
  void start(boost::asio::any_io_executor ex);
  void stop();
  bool running() const;

  void register_instance(const std::string& instance_id, const std::string& host, long long port,
                         Json metadata = Json::object());
  // Stores both counts and beats for the instance; an unknown id is ignored.
  void update_instance_metrics(const std::string& instance_id, long long active_requests, long long total_requests);

  void index_service(const std::string& service, const Json& metadata);
  std::vector<std::string> search_services_by_tag(const std::string& tag) const;
  void remove_service_index(const std::string& service);

  ScalingMetrics collect_scaling_metrics(long long total_services);
  // {"status": "no_data", ...} before the first sample, else the full report.
  Json get_scaling_report() const;
  const std::string& get_instance_id() const { return instance_id_; }
  long long get_active_instances_count() const;

  // The instance rows in table order.
  Json instances() const;
  // The last `limit` samples, oldest first (none for a limit of 0 or below).
  Json metrics_history(long long limit) const;

  // The tasks' bodies.
  void heartbeat_pass();
  void cleanup_pass();

  double heartbeat_interval() const { return heartbeat_interval_; }
  double instance_timeout() const { return instance_timeout_; }

 private:
  bool active_locked(const GatewayInstance& row, double now) const;

  std::shared_ptr<Clock> clock_;
  Logger log_{"core.domain.services.scalability"};
  std::string instance_id_;
  double heartbeat_interval_ = 5, instance_timeout_ = 15;
  long long max_services_ = 10000, max_metrics_history_ = 1000;
  bool service_index_enabled_ = true;

  mutable std::mutex mu_;  // instance table, history, tasks
  std::vector<GatewayInstance> instances_;  // the own row first
  std::deque<ScalingMetrics> history_;
  std::unique_ptr<http::PeriodicTask> heartbeat_task_, cleanup_task_;

  mutable std::mutex index_mu_;
  std::map<std::string, std::set<std::string>> tag_index_;
  std::map<std::string, Json> metadata_index_;
};

}  // namespace qv::gateway
