#pragma once
// The process's metrics: request counters, latency histogram and summary, requests per second
// and active requests per service, plus process resource gauges, rendered as Prometheus text.
// Thread-safe; the request path (record_request, the active gauges) takes no lock on the
// common path and writes only its own thread's counts, which readers add up.
//
// Label sets taken from client paths are bounded: past `max_label_sets` distinct sets per
// metric, or past kMaxLabelBytes of their label text, new sets are counted with `method` =
// "__other__".
//
// Beside them: the plugin listeners' three families (increment_counter, set_gauge) and custom
// metrics registered under "quillvane_custom_" and a short name, for the market and plugins.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/metrics.hpp"

namespace qv::monitoring {

inline constexpr const char* kOverflowLabel = "__other__";

// The record of one request, for code that passes requests around; the collector takes its
// fields one by one.
struct RequestMetrics {
  std::string service_name;
  std::string endpoint;
  std::string method;
  int status_code = 0;
  double latency = 0.0;  // seconds
  double timestamp = Clock::system()->unix_seconds();  // the time of creation unless given
};

class MetricsCollector {
 public:
  static constexpr std::size_t kDefaultMaxLabelSets = 10000;
  // Past this much label text, new label sets fold into "__other__" as past the set cap (with
  // 32 KiB request heads, the set count alone would let clients pin hundreds of MiB).
  static constexpr std::size_t kMaxLabelBytes = 16u << 20;

  // config: the `metrics` section (request_timestamps_buffer_size 10000, request_window 60).
  explicit MetricsCollector(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                            std::size_t max_label_sets = kDefaultMaxLabelSets);
  ~MetricsCollector();

  void increment_active_requests(const std::string& service);
  void decrement_active_requests(const std::string& service);
  // method: the forwarded path; endpoint: "host:port"; latency in seconds.
  void record_request(const std::string& service, const std::string& method, const std::string& endpoint,
                      int status_code, double latency);

  // The plugin listeners' metrics: `plugin_port_requests_total` and `plugin_listener_errors`
  // (counters), `plugin_listener_active` (gauge). Other names are ignored; labels other than
  // exactly plugin_name and listener_id throw std::invalid_argument.
  void increment_counter(const std::string& name, const std::map<std::string, std::string>& labels = {},
                         double value = 1.0);
  void set_gauge(const std::string& name, double value, const std::map<std::string, std::string>& labels = {});

  // A metric exposed as "quillvane_custom_" + name; type "counter", "gauge", "histogram" or
  // "summary". Throws std::invalid_argument for an unknown type, a bad name or label name,
  // or a name already taken (the first metric stays).
  std::shared_ptr<sdk::Metric> register_custom_metric(const std::string& name, const std::string& metric_type,
                                                      const std::string& description,
                                                      const std::vector<std::string>& labels = {});
  // nullptr when no custom metric has that short name.
  std::shared_ptr<sdk::Metric> get_custom_metric(const std::string& name) const;
  // The market's install counters and catalogue latency histogram, those not yet registered.
  void ensure_market_metrics();

  // Prometheus text exposition 0.0.4 (takes a resource sample first).
  std::string get_metrics_prometheus();
  // {performance: {total_requests, total_errors, throughput, active_requests}, resources, custom_metrics}
  Json get_metrics_summary();
  // {service_name, performance: {total_requests, total_errors, throughput_rps, active_requests, latency}}
  Json get_service_metrics(const std::string& service);
  void update_resource_metrics();

  // The history series (request_throughput, cpu_usage_percent, memory_usage_percent,
  // memory_usage_bytes, network_bytes_sent/recv, disk_read/write_bytes): name -> points in
  // ascending time, and the names that exist, in creation order. A request's throughput point
  // is written when history is read (the request path only notes it in its thread's ring).
  Json get_metrics_history(const std::vector<std::string>& metric_names, std::optional<double> start_time = std::nullopt,
                           std::optional<double> end_time = std::nullopt,
                           const std::map<std::string, std::string>& labels = {});
  std::vector<std::string> get_available_history_metrics();

  // One plugin port listener's samples (labels plugin_name, listener_id) in the three listener
  // families, resolved once per listener so that its threads bump them without a lookup or a
  // lock. A later run of the listener goes on counting.
  struct ListenerSeries {
    std::shared_ptr<sdk::Metric> active, requests, errors;
  };
  ListenerSeries listener_series(const std::string& plugin_name, const std::string& listener_id);
  // Drops a deleted listener's samples (ids are not reused, so they would only pile up).
  void forget_listener_series(const std::string& plugin_name, const std::string& listener_id);

  // Totals for tests and views.
  double requests_total(const std::string& service) const;
  double active_requests(const std::string& service) const;
  std::size_t label_set_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::monitoring
