#pragma once
// Per-plugin timings and counters shown by the plugins admin API: middleware passes (counted by
// the middleware slots on io threads: atomics, no lock), lifecycle errors and reload times
// (recorded by the manager) and the execution, hook, error and request series that plugin code
// records for itself. In memory only; every series keeps its last 1000 values.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::extensions {

inline constexpr std::size_t kMaxMetricsHistory = 1000;

// The series of one plugin. Made on first use and kept for the life of the collector, so a
// middleware slot holds it and records without any look-up.
class PluginMetricSeries {
 public:
  // Lock-free: runs once per request that passes one of the plugin's middleware hooks.
  void record_middleware_request(double latency_ms, bool blocked);
  void record_lifecycle_error() { lifecycle_errors_.fetch_add(1, std::memory_order_relaxed); }

 private:
  friend class PluginMetricsCollector;
  bool recorded() const;
  void reset();

  std::atomic<uint64_t> middleware_requests_{0};
  std::atomic<uint64_t> middleware_blocked_{0};
  std::atomic<uint64_t> latency_count_{0};  // latencies written so far; slot = count % history
  std::array<std::atomic<double>, kMaxMetricsHistory> latencies_{};
  std::atomic<uint64_t> lifecycle_errors_{0};

  mutable std::mutex mu_;  // the series below: plugin code and the manager write them
  std::deque<double> execution_times_;
  std::map<std::string, std::deque<double>> hook_times_;
  uint64_t error_count_ = 0;
  uint64_t request_count_ = 0;
  std::optional<double> last_reload_at_;
};

class PluginMetricsCollector {
 public:
  explicit PluginMetricsCollector(std::shared_ptr<Clock> clock = nullptr);

  // The plugin's series, made on first use.
  std::shared_ptr<PluginMetricSeries> series(const std::string& plugin);

  void record_execution_time(const std::string& plugin, double seconds);
  void record_hook_execution_time(const std::string& plugin, const std::string& hook_name, double seconds);
  void record_error(const std::string& plugin);
  void record_request(const std::string& plugin);
  void record_middleware_request(const std::string& plugin, double latency_ms, bool blocked = false);
  void record_lifecycle_error(const std::string& plugin);
  // Last reload = now.
  void record_reload(const std::string& plugin);

  // {plugin_name, execution_count, avg/min/max/total_execution_time, hook_stats, error_count,
  // request_count, error_rate, middleware_requests_total, middleware_blocked_total,
  // middleware_avg_latency_ms, lifecycle_errors_total, last_reload_at}; zeros for a plugin
  // never recorded.
  Json get_plugin_metrics(const std::string& plugin) const;
  // Every plugin with execution or hook times, errors, requests or middleware passes recorded.
  Json get_all_metrics() const;
  // Drops every series of the plugin (the reload time included); of every plugin without one.
  void reset_metrics(const std::optional<std::string>& plugin = std::nullopt);

 private:
  std::shared_ptr<PluginMetricSeries> find(const std::string& plugin) const;
  static Json record_of(const std::string& plugin, const PluginMetricSeries* s);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;  // the map only
  std::map<std::string, std::shared_ptr<PluginMetricSeries>> series_;
};

}  // namespace qv::extensions
