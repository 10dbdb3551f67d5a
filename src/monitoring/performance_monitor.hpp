#pragma once
// The gateway's recent performance over a sliding window: request times and latencies, error
// times, active requests. Thread-safe; bounded queues.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::monitoring {

class PerformanceMonitor {
 public:
  static constexpr std::size_t kMaxRequests = 100000;
  static constexpr std::size_t kMaxErrors = 10000;

  // config: the `performance` section (window_size 60).
  explicit PerformanceMonitor(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr);

  void record_request(double latency_ms, bool success = true);
  void increment_active_requests();
  void decrement_active_requests();  // never below 0
  void set_concurrent_connections(long long count);
  long long active_requests() const;

  // requests_per_second, avg/p50/p95/p99 latency (ms), concurrent_connections, active_requests,
  // error_rate, total_requests, error_count.
  Json get_current_metrics();

 private:
  struct Recorded {
    double time;
    double latency_ms;
  };
  double window_ = 60;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::deque<Recorded> requests_;  // oldest first; a latency leaves with its time
  std::deque<double> error_times_;
  long long active_ = 0;
  long long connections_ = 0;
};

}  // namespace qv::monitoring
