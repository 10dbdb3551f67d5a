/*
 * Keeps one metric series per plugin and turns it into JSON records on request. Recording calls
 * look the series up in the collector's map, creating it if needed, and then update it; a caller
 * that already holds a series can skip the map. Middleware passes and lifecycle errors are relaxed
 * atomics, while the timing lists, error and request counts and the reload time sit under the
 * series' own mutex. Reads create no series. A full reset takes the collector's mutex first and
 * then each series' mutex, so code holding a series' mutex must not call back into the collector.
 */
#include "extensions/plugin_metrics_collector.hpp"

#include <algorithm>

namespace qv::extensions {

namespace {

// The caller holds the mutex that guards the deque. With 1000 values kept, adding one more drops
// the value at the front, which is the oldest.
void push_capped(std::deque<double>& values, double v) {
  values.push_back(v);
  while (values.size() > kMaxMetricsHistory) values.pop_front();
}

struct Stats {
  std::size_t count = 0;
  double avg = 0, min = 0, max = 0, total = 0;
};

// Covers just the values still kept, so count stops at 1000 and total is the sum of that window,
// not of the plugin's whole life. Values 1, 2 and 6 give count 3, min 1, max 6, total 9 and avg 3.
Stats stats_of(const std::deque<double>& values) {
  Stats s;
  s.count = values.size();
  // For an empty range min_element returns end(), which must not be dereferenced, so the zeros
  // stay.
  if (values.empty()) return s;
  s.min = *std::min_element(values.begin(), values.end());
  s.max = *std::max_element(values.begin(), values.end());
  for (double v : values) s.total += v;
  s.avg = s.total / double(values.size());
  return s;
}

}  // namespace

void PluginMetricSeries::record_middleware_request(double latency_ms, bool blocked) {
  middleware_requests_.fetch_add(1, std::memory_order_relaxed);
  if (blocked) middleware_blocked_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the count before this call, which gives each concurrent caller its own
  // index. Indexes 0 and 1000 both map to slot 0, so a new latency takes the place of the oldest.
  uint64_t i = latency_count_.fetch_add(1, std::memory_order_relaxed);
  latencies_[i % kMaxMetricsHistory].store(latency_ms, std::memory_order_relaxed);
}

// Lifecycle errors and the reload time are not looked at, so a plugin that has only those is left
// out of get_all_metrics.
bool PluginMetricSeries::recorded() const {
  if (middleware_requests_.load(std::memory_order_relaxed) > 0) return true;
  std::lock_guard lock(mu_);
  return !execution_times_.empty() || !hook_times_.empty() || error_count_ > 0 || request_count_ > 0;
}

void PluginMetricSeries::reset() {
  middleware_requests_.store(0, std::memory_order_relaxed);
  middleware_blocked_.store(0, std::memory_order_relaxed);
  // The latency slots are not cleared: with the count at zero, record_of reads none of them.
  latency_count_.store(0, std::memory_order_relaxed);
  lifecycle_errors_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  execution_times_.clear();
  hook_times_.clear();
  error_count_ = 0;
  request_count_ = 0;
  last_reload_at_.reset();
}

PluginMetricsCollector::PluginMetricsCollector(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()) {}

std::shared_ptr<PluginMetricSeries> PluginMetricsCollector::series(const std::string& plugin) {
  std::lock_guard lock(mu_);
  auto& s = series_[plugin];
  if (!s) s = std::make_shared<PluginMetricSeries>();
  return s;
}

std::shared_ptr<PluginMetricSeries> PluginMetricsCollector::find(const std::string& plugin) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(plugin);
  return it == series_.end() ? nullptr : it->second;
}

void PluginMetricsCollector::record_execution_time(const std::string& plugin, double seconds) {
  auto s = series(plugin);
  std::lock_guard lock(s->mu_);
  push_capped(s->execution_times_, seconds);
}

void PluginMetricsCollector::record_hook_execution_time(const std::string& plugin, const std::string& hook_name,
                                                        double seconds) {
  auto s = series(plugin);
  std::lock_guard lock(s->mu_);
  push_capped(s->hook_times_[hook_name], seconds);
}

void PluginMetricsCollector::record_error(const std::string& plugin) {
  auto s = series(plugin);
  std::lock_guard lock(s->mu_);
  ++s->error_count_;
}

void PluginMetricsCollector::record_request(const std::string& plugin) {
  auto s = series(plugin);
  std::lock_guard lock(s->mu_);
  ++s->request_count_;
}

void PluginMetricsCollector::record_middleware_request(const std::string& plugin, double latency_ms, bool blocked) {
  series(plugin)->record_middleware_request(latency_ms, blocked);
}

void PluginMetricsCollector::record_lifecycle_error(const std::string& plugin) {
  series(plugin)->record_lifecycle_error();
}

void PluginMetricsCollector::record_reload(const std::string& plugin) {
  auto s = series(plugin);
  double now = clock_->unix_seconds();
  std::lock_guard lock(s->mu_);
  s->last_reload_at_ = now;
}

// A null series gives the same keys with zeros, empty hook_stats and a null last_reload_at.
Json PluginMetricsCollector::record_of(const std::string& plugin, const PluginMetricSeries* s) {
  Json r = Json::object();
  r["plugin_name"] = plugin;
  Stats exec;
  Json hooks = Json::object();
  uint64_t errors = 0, requests = 0;
  std::optional<double> last_reload;
  uint64_t mw_requests = 0, mw_blocked = 0, lifecycle = 0;
  double mw_avg = 0;
  if (s) {
    {
      std::lock_guard lock(s->mu_);
      exec = stats_of(s->execution_times_);
      for (const auto& [name, times] : s->hook_times_) {
        if (times.empty()) continue;
        Stats h = stats_of(times);
        hooks[name] = {{"count", h.count}, {"avg_time", h.avg}, {"min_time", h.min}, {"max_time", h.max},
                       {"total_time", h.total}};
      }
      errors = s->error_count_;
      requests = s->request_count_;
      last_reload = s->last_reload_at_;
    }
    mw_requests = s->middleware_requests_.load(std::memory_order_relaxed);
    mw_blocked = s->middleware_blocked_.load(std::memory_order_relaxed);
    lifecycle = s->lifecycle_errors_.load(std::memory_order_relaxed);
    // The count goes on growing past the array size, so it is capped here: 250 latencies read
    // slots 0 to 249, 2500 read all 1000.
    uint64_t kept = std::min<uint64_t>(s->latency_count_.load(std::memory_order_relaxed), kMaxMetricsHistory);
    double sum = 0;
    for (uint64_t i = 0; i < kept; ++i) sum += s->latencies_[i].load(std::memory_order_relaxed);
    mw_avg = kept ? sum / double(kept) : 0.0;
  }
  r["execution_count"] = exec.count;
  r["avg_execution_time"] = exec.avg;
  r["min_execution_time"] = exec.min;
  r["max_execution_time"] = exec.max;
  r["total_execution_time"] = exec.total;
  r["hook_stats"] = std::move(hooks);
  r["error_count"] = errors;
  r["request_count"] = requests;
  // Without requests the divisor is 1, which avoids a division by zero: 3 errors give 3.0, and 3
  // errors over 12 requests give 0.25.
  r["error_rate"] = double(errors) / double(requests ? requests : 1);
  r["middleware_requests_total"] = mw_requests;
  r["middleware_blocked_total"] = mw_blocked;
  r["middleware_avg_latency_ms"] = mw_avg;
  r["lifecycle_errors_total"] = lifecycle;
  r["last_reload_at"] = last_reload ? Json(*last_reload) : Json();
  return r;
}

Json PluginMetricsCollector::get_plugin_metrics(const std::string& plugin) const {
  auto s = find(plugin);
  return record_of(plugin, s.get());
}

Json PluginMetricsCollector::get_all_metrics() const {
  std::map<std::string, std::shared_ptr<PluginMetricSeries>> all;
  {
    // Copying the shared pointers lets the records be built after the mutex is released, so
    // look-ups by recording threads are not held up.
    std::lock_guard lock(mu_);
    all = series_;
  }
  Json out = Json::object();
  for (const auto& [name, s] : all)
    if (s->recorded()) out[name] = record_of(name, s.get());
  return out;
}

void PluginMetricsCollector::reset_metrics(const std::optional<std::string>& plugin) {
  if (plugin) {
    // A name without a series is ignored. The series object stays in the map, so a holder goes on
    // recording into the one that is read.
    if (auto s = find(*plugin)) s->reset();
    return;
  }
  std::lock_guard lock(mu_);
  for (auto& [name, s] : series_) s->reset();
}

}  // namespace qv::extensions
