#pragma once
// The gateway's recent performance over a sliding window: request times and latencies, error
// times, active requests. Thread-safe; bounded queues. Each thread records into its own rings
// (no lock on the request path); a read merges them.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kernel/logger.hpp"
#include "kernel/per_thread.hpp"

#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::http {
class PeriodicTask;
}

namespace qv::monitoring {

struct PerformanceSnapshot {
  double timestamp = 0;
  double requests_per_second = 0;
  double avg_latency_ms = 0;
  double p99_latency_ms = 0;
  long long concurrent_connections = 0;
  long long active_requests = 0;
  double error_rate = 0;

  Json to_json() const;
};

class PerformanceMonitor {
 public:
  static constexpr std::size_t kMaxRequests = 100000;
  static constexpr std::size_t kMaxErrors = 10000;
  static constexpr double kTargetRps = 10000;
  static constexpr double kTargetP99LatencyMs = 3.0;
  static constexpr long long kTargetConcurrentConnections = 100000;

  // config: the `performance` section (window_size 60).
  // config: the `performance` section (window_size 60, max_snapshots 1000).
  explicit PerformanceMonitor(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr);
  ~PerformanceMonitor();

  void record_request(double latency_ms, bool success = true);
  void increment_active_requests();
  void decrement_active_requests();  // never below 0
  // A request in flight from begin to end, counted in the calling thread's own cell (the end
  // may come on another thread; the sum stays exact). For pairs that always match, so unlike
  // the two above no floor is kept and the io threads share no written line.
  void begin_request();
  void end_request();
  void set_concurrent_connections(long long count);
  long long active_requests() const;

  // requests_per_second, avg/p50/p95/p99 latency (ms), concurrent_connections, active_requests,
  // error_rate, total_requests, error_count.
  Json get_current_metrics();

  // {rps, latency_p99, concurrent_connections: {target, actual, met, status}, overall_status,
  // timestamp} for the given current metrics (freshly computed when null).
  Json validate_nfr001(const Json& metrics = Json());
  // Starts the snapshot task on ex (one snapshot per interval); a second call while it runs
  // does nothing. stop_monitoring returns once a cycle in progress has finished.
  void start_monitoring(boost::asio::any_io_executor ex, double interval_seconds = 1.0);
  void stop_monitoring();
  bool monitoring() const;
  // One cycle of the task: a snapshot (the oldest dropped past max_snapshots) and the warning
  // when traffic misses the targets.
  void take_snapshot();
  // The newest `limit` snapshots in time order (all when 0).
  std::vector<PerformanceSnapshot> get_snapshots(std::size_t limit = 0) const;
  // {current_metrics, validation, recent_statistics: {avg_rps, avg_latency_ms,
  // max_p99_latency_ms} over the newest 60 snapshots, snapshots_count}.
  Json get_performance_report();

 private:
  // The newest `cap` (time, value) pairs one thread recorded, oldest overwritten first.
  struct Ring {
    std::unique_ptr<std::atomic<double>[]> cells;  // time, value, time, value...
    std::atomic<std::size_t> pushed{0};
    void push(std::size_t cap, double time, double value);
    template <class F>
    void visit(std::size_t cap, F&& f) const;
  };
  struct alignas(64) ThreadPart {
    Ring requests;  // (time, latency ms)
    Ring errors;    // (time, 0)
    std::atomic<long long> active{0};  // begun here less ended here
  };
  double window_ = 60;
  std::shared_ptr<Clock> clock_;
  PerThread<ThreadPart> parts_;
  std::atomic<long long> active_{0};  // of increment/decrement
  std::atomic<long long> connections_{0};
  std::size_t max_snapshots_ = 1000;
  Logger log_{"monitoring.performance"};
  std::mutex scratch_mu_;  // the room a read gathers the window in, kept between reads
  std::vector<std::pair<double, double>> scratch_;
  mutable std::mutex snap_mu_;  // snapshots, and one cycle at a time
  std::vector<PerformanceSnapshot> snapshots_;
  mutable std::mutex task_mu_;
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<http::PeriodicTask> task_;
  bool running_ = false;
};

// "✅" or "❌"; shared by the monitor's and the load tests' checks against the targets.
const char* requirement_mark(bool met);
// The connection count against its target; "met" and "status" stay open when nothing was counted.
Json connections_requirement(long long actual);

}  // namespace qv::monitoring
