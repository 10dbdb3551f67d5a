#include "monitoring/performance_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv::monitoring {

PerformanceMonitor::PerformanceMonitor(const Json& config, std::shared_ptr<Clock> clock)
    : window_(json_number_or(config, "window_size", 60)), clock_(clock ? std::move(clock) : Clock::system()) {}

void PerformanceMonitor::record_request(double latency_ms, bool success) {
  const double now = clock_->unix_seconds();
  std::lock_guard lock(mu_);
  requests_.push_back({now, latency_ms});
  if (requests_.size() > kMaxRequests) requests_.pop_front();
  if (!success) {
    error_times_.push_back(now);
    if (error_times_.size() > kMaxErrors) error_times_.pop_front();
  }
}

void PerformanceMonitor::increment_active_requests() {
  std::lock_guard lock(mu_);
  ++active_;
}

void PerformanceMonitor::decrement_active_requests() {
  std::lock_guard lock(mu_);
  if (active_ > 0) --active_;
}

void PerformanceMonitor::set_concurrent_connections(long long count) {
  std::lock_guard lock(mu_);
  connections_ = count;
}

long long PerformanceMonitor::active_requests() const {
  std::lock_guard lock(mu_);
  return active_;
}

Json PerformanceMonitor::get_current_metrics() {
  const double cutoff = clock_->unix_seconds() - window_;
  std::vector<double> lat;
  std::size_t total = 0, errors = 0;
  long long active = 0, connections = 0;
  {
    std::lock_guard lock(mu_);
    while (!requests_.empty() && requests_.front().time < cutoff) requests_.pop_front();
    while (!error_times_.empty() && error_times_.front() < cutoff) error_times_.pop_front();
    total = requests_.size();
    errors = error_times_.size();
    active = active_;
    connections = connections_;
    // Sorted outside the lock so the request path is not held up by the sort.
    lat.reserve(requests_.size());
    for (const auto& r : requests_) lat.push_back(r.latency_ms);
  }

  double avg = 0, p50 = 0, p95 = 0, p99 = 0;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    double sum = 0;
    for (double v : lat) sum += v;
    avg = sum / static_cast<double>(lat.size());
    const auto pick = [&](double q) {
      auto i = static_cast<std::size_t>(std::floor(static_cast<double>(lat.size()) * q));
      return lat[std::min(i, lat.size() - 1)];
    };
    p50 = pick(0.5);
    p95 = pick(0.95);
    p99 = pick(0.99);
  }

  Json m = Json::object();
  m["requests_per_second"] = window_ > 0 ? static_cast<double>(total) / window_ : 0.0;
  m["avg_latency_ms"] = avg;
  m["p50_latency_ms"] = p50;
  m["p95_latency_ms"] = p95;
  m["p99_latency_ms"] = p99;
  m["concurrent_connections"] = connections;
  m["active_requests"] = active;
  m["error_rate"] = total > 0 ? static_cast<double>(errors) / static_cast<double>(total) : 0.0;
  m["total_requests"] = total;
  m["error_count"] = errors;
  return m;
}

}  // namespace qv::monitoring
