#pragma once
// The gateway's recent performance over a sliding window: request times and latencies, error
// times, active requests. Thread-safe; bounded queues. Each thread records into its own rings
// (no lock on the request path); a read merges them.
#include <atomic>
#include <cstddef>
#include <memory>

#include "kernel/per_thread.hpp"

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
  // The newest `cap` (time, value) pairs one thread recorded, oldest overwritten first.
  struct Ring {
    std::unique_ptr<std::atomic<double>[]> cells;  // time, value, time, value...
    std::atomic<std::size_t> pushed{0};
    void push(std::size_t cap, double time, double value);
    template <class F>
    void visit(std::size_t cap, F&& f) const;
  };
  struct ThreadPart {
    Ring requests;  // (time, latency ms)
    Ring errors;    // (time, 0)
  };
  double window_ = 60;
  std::shared_ptr<Clock> clock_;
  PerThread<ThreadPart> parts_;
  std::atomic<long long> active_{0};
  std::atomic<long long> connections_{0};
};

}  // namespace qv::monitoring
