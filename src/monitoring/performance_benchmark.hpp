#pragma once
// Load tests against one URL: a requests-per-second test, a latency test (requests at once) and a
// concurrent-connections test (requests held open), each measured up to the arrival of the
// answer's headers and compared with the gateway's performance targets; and the record of the
// tests started through the admin API, one at a time, run in the background on an io thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "monitoring/load_test_target.hpp"

namespace qv::http {
class Runtime;
}

namespace qv::monitoring {

struct BenchmarkResult {
  std::int64_t total_requests = 0;
  std::int64_t successful_requests = 0;
  std::int64_t failed_requests = 0;
  double requests_per_second = 0;
  double avg_latency_ms = 0;
  double p50_latency_ms = 0;
  double p95_latency_ms = 0;
  double p99_latency_ms = 0;
  double min_latency_ms = 0;
  double max_latency_ms = 0;
  std::int64_t concurrent_connections = 0;
  double duration_seconds = 0;
  std::vector<std::string> errors;  // the first ten

  Json to_json() const;
};

class PerformanceBenchmark {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit PerformanceBenchmark(BenchmarkTarget target, std::shared_ptr<Clock> clock = nullptr);
  explicit PerformanceBenchmark(const std::string& target_url) : PerformanceBenchmark(BenchmarkTarget{target_url}) {}

  // Each runs on the calling coroutine's executor (a single-threaded io context) and throws
  // std::invalid_argument for a setting no test can run with (a rate of 0, fewer than ten
  // connections).
  boost::asio::awaitable<BenchmarkResult> run_rps_benchmark(std::int64_t target_rps = 10000,
                                                           std::int64_t duration_seconds = 60,
                                                           std::string method = "GET", Headers headers = {},
                                                           Json body = nullptr);
  boost::asio::awaitable<BenchmarkResult> run_concurrent_connections_benchmark(std::int64_t max_connections = 100000,
                                                                              std::int64_t duration_seconds = 60,
                                                                              std::string method = "GET",
                                                                              Headers headers = {});
  boost::asio::awaitable<BenchmarkResult> run_latency_benchmark(std::int64_t num_requests = 10000,
                                                               std::string method = "GET", Headers headers = {},
                                                               Json body = nullptr);

  // Ends the running test and any later one: requests in flight are cancelled and not counted.
  // Any thread.
  void cancel();

  // rps_requirement, latency_requirement, concurrent_connections, overall_status.
  static Json validate_nfr001(const BenchmarkResult& result);
  // A readable report, for console use.
  static void print_result(std::ostream& out, const BenchmarkResult& result, const Json* validation = nullptr);

  // Every result this object produced.
  std::vector<BenchmarkResult> results() const;

  struct Flight;

 private:
  void end_flight(BenchmarkResult& result);

  BenchmarkTarget target_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"monitoring.benchmark"};
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::shared_ptr<Flight> flight_;
  std::vector<BenchmarkResult> results_;
};

// A load test asked for through the admin API, its numbers already checked.
struct LoadTestRequest {
  BenchmarkTarget target;
  std::string test_type;  // "rps", "latency", "concurrent"; anything else runs all three
  std::int64_t target_rps = 0;
  std::int64_t duration_seconds = 0;
  std::int64_t max_connections = 0;
  std::int64_t num_requests = 0;
};

// The tests started through the admin API: one runs at a time, records stay in memory (the
// newest 1000). Thread-safe.
class BenchmarkRuns : public std::enable_shared_from_this<BenchmarkRuns> {
 public:
  static constexpr std::size_t kMaxRecords = 1000;

  // Held by a shared_ptr: the background task keeps the object alive.
  explicit BenchmarkRuns(std::shared_ptr<Clock> clock = nullptr);

  // Stores the running record and starts the test on an io thread of `runtime`; the test id, or
  // nullopt while another test runs.
  std::optional<std::string> start(http::Runtime& runtime, LoadTestRequest request);
  std::optional<Json> get(const std::string& id) const;
  // {id, status, test_type, url} per test, in start order.
  Json list() const;
  bool running() const;
  // Cancels the running test (process shut-down).
  void cancel_running();

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<BenchmarkRuns> self, std::string id,
                                          std::shared_ptr<PerformanceBenchmark> bench, LoadTestRequest request);
  void update(const std::string& id, const Json& changes);
  // The final record and the end of the running test, under one lock.
  void finish(const std::string& id, Json record);

  std::shared_ptr<Clock> clock_;
  Logger log_{"monitoring.benchmark"};
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Json> records_;
  std::shared_ptr<PerformanceBenchmark> current_;
  http::Runtime* shutdown_hooked_ = nullptr;
};

}  // namespace qv::monitoring
