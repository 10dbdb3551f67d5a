#include "monitoring/performance_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv::monitoring {

PerformanceMonitor::PerformanceMonitor(const Json& config, std::shared_ptr<Clock> clock)
    : window_(json_number_or(config, "window_size", 60)), clock_(clock ? std::move(clock) : Clock::system()) {}

void PerformanceMonitor::Ring::push(std::size_t cap, double time, double value) {
  if (!cells) cells = std::make_unique<std::atomic<double>[]>(2 * cap);
  const std::size_t n = pushed.load(std::memory_order_relaxed);
  const std::size_t at = 2 * (n % cap);
  cells[at].store(time, std::memory_order_relaxed);
  cells[at + 1].store(value, std::memory_order_relaxed);
  pushed.store(n + 1, std::memory_order_release);
}

template <class F>
void PerformanceMonitor::Ring::visit(std::size_t cap, F&& f) const {
  const std::size_t n = std::min(pushed.load(std::memory_order_acquire), cap);
  if (!cells) return;
  for (std::size_t i = 0; i < n; ++i)
    f(cells[2 * i].load(std::memory_order_relaxed), cells[2 * i + 1].load(std::memory_order_relaxed));
}

void PerformanceMonitor::record_request(double latency_ms, bool success) {
  const double now = clock_->unix_seconds();
  ThreadPart& part = parts_.local();
  part.requests.push(kMaxRequests, now, latency_ms);
  if (!success) part.errors.push(kMaxErrors, now, 0.0);
}

void PerformanceMonitor::increment_active_requests() { active_.fetch_add(1, std::memory_order_relaxed); }

void PerformanceMonitor::decrement_active_requests() {
  long long cur = active_.load(std::memory_order_relaxed);
  while (cur > 0 && !active_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

void PerformanceMonitor::set_concurrent_connections(long long count) {
  connections_.store(count, std::memory_order_relaxed);
}

long long PerformanceMonitor::active_requests() const { return active_.load(std::memory_order_relaxed); }

namespace {
// Of the pairs no older than the cutoff, the newest `cap` (each thread kept its newest `cap`,
// so together they hold the newest `cap` of all).
std::vector<std::pair<double, double>> newest(std::vector<std::pair<double, double>> v, std::size_t cap) {
  if (v.size() > cap) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cap), v.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    v.resize(cap);
  }
  return v;
}
}  // namespace

Json PerformanceMonitor::get_current_metrics() {
  const double cutoff = clock_->unix_seconds() - window_;
  std::vector<std::pair<double, double>> recent, failed;
  parts_.for_each([&](const ThreadPart& part) {
    part.requests.visit(kMaxRequests, [&](double t, double v) {
      if (t >= cutoff) recent.emplace_back(t, v);
    });
    part.errors.visit(kMaxErrors, [&](double t, double v) {
      if (t >= cutoff) failed.emplace_back(t, v);
    });
  });
  recent = newest(std::move(recent), kMaxRequests);
  const std::size_t total = recent.size();
  const std::size_t errors = newest(std::move(failed), kMaxErrors).size();
  const long long active = active_.load(std::memory_order_relaxed);
  const long long connections = connections_.load(std::memory_order_relaxed);
  std::vector<double> lat;
  lat.reserve(recent.size());
  for (const auto& r : recent) lat.push_back(r.second);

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
