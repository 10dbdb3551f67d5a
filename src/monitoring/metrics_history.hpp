#pragma once
// Recent values of a few metrics as in-memory time series (for the admin panel's charts):
// bounded queues of points per series name, series kept in creation order, points older than
// the retention removed at most once an hour when a point is added. Thread-safe (one mutex;
// the request path never writes here directly).
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::monitoring {

using MetricLabels = std::map<std::string, std::string>;

struct MetricPoint {
  double timestamp = 0;  // Unix seconds
  double value = 0;
  MetricLabels labels;

  Json to_json() const;  // {timestamp, value, labels}
};

class MetricsHistory {
 public:
  static constexpr double kCleanupInterval = 3600;

  explicit MetricsHistory(std::size_t max_points = 1000, double retention_hours = 24,
                          std::shared_ptr<Clock> clock = nullptr);

  // timestamp: the current time when absent.
  void add_point(const std::string& metric_name, double value, MetricLabels labels = {},
                 std::optional<double> timestamp = std::nullopt);
  // Points between start and end (both included; end defaults to now, start to end minus the
  // retention) that carry every filter label with its value, by time (ties in insertion order).
  std::vector<MetricPoint> get_series(const std::string& metric_name, std::optional<double> start_time = std::nullopt,
                                      std::optional<double> end_time = std::nullopt,
                                      const MetricLabels& labels = {}) const;
  // Name -> list of points as get_series gives them (a name asked twice appears once).
  Json get_multiple_series(const std::vector<std::string>& metric_names, std::optional<double> start_time = std::nullopt,
                           std::optional<double> end_time = std::nullopt, const MetricLabels& labels = {}) const;
  // Names of the existing series, in creation order.
  std::vector<std::string> get_available_metrics() const;
  // The newest value that passes the filter; nothing for a missing series or no match.
  std::optional<double> get_latest_value(const std::string& metric_name, const MetricLabels& labels = {}) const;

  std::size_t max_points() const { return max_points_; }
  double retention_hours() const { return retention_hours_; }

 private:
  struct Series {
    std::string name;
    std::deque<MetricPoint> points;
  };
  Series* find(const std::string& name);
  const Series* find(const std::string& name) const;
  void cleanup_locked(double now);

  std::size_t max_points_;
  double retention_hours_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Series> series_;  // creation order
  double last_cleanup_;
};

}  // namespace qv::monitoring
