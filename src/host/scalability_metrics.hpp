#pragma once
// The 30 s pass that reports this gateway instance's load to the scalability manager. The
// gateway area implements the three ports with its scalability manager, service registry
// and metrics collector.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "kernel/json.hpp"

namespace qv::host {

class ScalabilityPort {
 public:
  virtual ~ScalabilityPort() = default;
  // Starts the manager's own background tasks on ex.
  virtual void start(boost::asio::any_io_executor ex) = 0;
  virtual std::string get_instance_id() = 0;
  virtual void update_instance_metrics(const std::string& instance_id, long long active_requests,
                                       long long total_requests) = 0;
  virtual void collect_scaling_metrics(long long service_count) = 0;
  virtual void index_service(const std::string& name, const Json& metadata) = 0;
};

class ServiceCatalogPort {
 public:
  virtual ~ServiceCatalogPort() = default;
  // The registry's service map: name -> service (with an optional "metadata" map).
  virtual Json services() = 0;
};

class MetricsSummaryPort {
 public:
  virtual ~MetricsSummaryPort() = default;
  // {"performance": {"total_requests": n, "active_requests": {label: count}}, ...}
  virtual Json get_metrics_summary() = 0;
};

// One pass; errors of the managers reach the caller.
void scalability_metrics_pass(ScalabilityPort& scalability, ServiceCatalogPort& registry,
                              MetricsSummaryPort* metrics);

// The loop body with its back-off: after a failed pass (logged with its text) the next pass is
// skipped, so 60 s lie between the passes around an error.
class ScalabilityMetricsLoop {
 public:
  ScalabilityMetricsLoop(std::shared_ptr<ScalabilityPort> scalability, std::shared_ptr<ServiceCatalogPort> registry,
                         std::shared_ptr<MetricsSummaryPort> metrics)
      : scalability_(std::move(scalability)), registry_(std::move(registry)), metrics_(std::move(metrics)) {}
  // Called every 30 s. Returns whether a pass ran and succeeded.
  bool tick();

 private:
  std::shared_ptr<ScalabilityPort> scalability_;
  std::shared_ptr<ServiceCatalogPort> registry_;
  std::shared_ptr<MetricsSummaryPort> metrics_;
  bool skip_next_ = false;
};

}  // namespace qv::host
