#pragma once
// Load-control tools behind one object: a bounded priority queue of asynchronous work with a
// processor that runs it under a concurrency limit, a backpressure signal raised by host CPU or
// memory, in-flight work or the queue, and a per-address rate limiter with global, per-address
// and burst windows. No request path of the gateway uses them: submit_request and
// check_rate_limit are entry points for work and admission checks. Thread-safe.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class AsyncSemaphore;
}

namespace qv::gateway {

enum class RequestPriority { LOW = 1, NORMAL = 2, HIGH = 3, CRITICAL = 4 };
const char* priority_name(RequestPriority p);

// "Очередь переполнена: <size>/<max_size>"
class QueueOverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The end of a submitter's wait when the queue was cleared under it.
class RequestCancelledError : public std::runtime_error {
 public:
  RequestCancelledError() : std::runtime_error("Запрос отменён") {}
};

using LoadHandler = std::function<boost::asio::awaitable<Json>()>;

// Where a queued item's result (or error, or cancellation) goes; settled once.
class ResultSlot {
 public:
  ResultSlot();
  ~ResultSlot();
  bool set_value(Json value);
  bool set_error(std::exception_ptr error);
  bool cancel();
  bool settled() const;
  // The result; rethrows the handler's error; RequestCancelledError after a cancel.
  boost::asio::awaitable<Json> wait();

 private:
  bool settle(std::optional<Json> value, std::exception_ptr error, bool cancelled);
  mutable std::mutex mu_;
  bool settled_ = false, cancelled_ = false;
  Json value_;
  std::exception_ptr error_;
  std::unique_ptr<http::AsyncSemaphore> ready_;
};

struct QueuedRequest {
  int priority = static_cast<int>(RequestPriority::NORMAL);
  double timestamp = 0;  // Unix seconds at enqueue
  std::string request_id;
  LoadHandler handler;
  std::shared_ptr<ResultSlot> future;
  std::uint64_t sequence = 0;  // enqueue order, for equal priority and time
};

class PriorityRequestQueue {
 public:
  PriorityRequestQueue(long long max_size, std::shared_ptr<Clock> clock);
  // The result slot; QueueOverflowError when the queue holds max_size items or more.
  std::shared_ptr<ResultSlot> enqueue(LoadHandler handler, RequestPriority priority = RequestPriority::NORMAL);
  // The first item (higher priority, then older), or none.
  std::optional<QueuedRequest> dequeue();
  std::size_t size() const;
  // Takes every item out and cancels its unsettled slot.
  void clear();
  // size, max_size, utilization_percent, priority_distribution (present priorities only).
  Json get_stats() const;
  long long max_size() const { return max_size_; }

 private:
  long long max_size_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"core.domain.services.load_management"};
  mutable std::mutex mu_;
  std::vector<QueuedRequest> heap_;
  std::uint64_t counter_ = 0;
};

// Host CPU and memory use in percent; tests replace it.
class HostLoadSource {
 public:
  virtual ~HostLoadSource() = default;
  // CPU use of the host over a short window, awaited on a timer; none when it cannot be read.
  virtual boost::asio::awaitable<std::optional<double>> cpu_percent() = 0;
  virtual std::optional<double> memory_percent() = 0;
};
// /proc/stat over 0.1 s and /proc/meminfo.
std::shared_ptr<HostLoadSource> system_host_load();

struct BackpressureSettings {
  double cpu_threshold = 80.0;
  double memory_threshold = 85.0;
  long long active_requests_threshold = 10000;
  long long queue_size_threshold = 5000;
  double check_interval = 5.0;  // seconds between two CPU samples, and between two memory samples
};

class BackpressureManager {
 public:
  BackpressureManager(BackpressureSettings settings, std::shared_ptr<HostLoadSource> host, std::shared_ptr<Clock> clock);
  // Whether backpressure is due now; the flag follows the answer.
  boost::asio::awaitable<bool> check_backpressure(long long active_requests, long long queue_size);
  // active, cpu_threshold, memory_threshold, active_requests_threshold, queue_size_threshold.
  Json get_state() const;
  bool active() const;

 private:
  BackpressureSettings s_;
  std::shared_ptr<HostLoadSource> host_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"core.domain.services.load_management"};
  mutable std::mutex mu_;
  bool active_ = false;
  double last_cpu_sample_ = 0, last_memory_sample_ = 0;
};

struct RateLimitSettings {
  long long global_rps_limit = 10000;
  long long per_ip_rps_limit = 100;
  long long burst_limit = 50;
  double cleanup_interval = 60;
  std::size_t max_tracked_addresses = 10000;  // past it, the address admitted longest ago goes
};

class SystemRateLimiter {
 public:
  SystemRateLimiter(RateLimitSettings settings, std::shared_ptr<Clock> clock);
  // (true, none) records the admission; (false, message) records nothing.
  std::pair<bool, std::optional<std::string>> check_rate_limit(const std::string& ip);
  // global_rps, global_rps_limit, per_ip_stats, per_ip_rps_limit, tracked_ips.
  Json get_stats() const;

 private:
  struct Window {
    std::deque<std::int64_t> times;  // microseconds since the epoch, oldest first
    std::list<std::string>::iterator order;
  };
  void clean_up_locked(std::int64_t now);
  Window& window_locked(const std::string& ip, std::int64_t now);
  void drop_locked(std::unordered_map<std::string, Window>::iterator it);

  RateLimitSettings s_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::deque<std::int64_t> global_;
  std::unordered_map<std::string, Window> per_ip_;
  std::list<std::string> by_last_admission_;  // front: admitted longest ago (or never)
  std::int64_t last_cleanup_ = 0;
};

struct LoadManagementSettings {
  long long queue_max_size = 10000;
  BackpressureSettings backpressure;
  RateLimitSettings rate;
  long long max_concurrent_processing = 100;

  // From the `load_management` section. Values that are no numbers, intervals <= 0 and counts
  // < 1 take their default with a warning.
  static LoadManagementSettings from_section(const Json& section);
};

// Made with std::make_shared (the processor holds it weakly).
class LoadManager : public std::enable_shared_from_this<LoadManager> {
 public:
  // section: `load_management`.
  explicit LoadManager(const Json& section = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                       std::shared_ptr<HostLoadSource> host = nullptr);
  LoadManager(const LoadManagementSettings& settings, std::shared_ptr<Clock> clock,
              std::shared_ptr<HostLoadSource> host = nullptr);
  ~LoadManager();

  // Starts the processor on ex; no effect while running.
  void start(boost::asio::any_io_executor ex);
  // Stops the processor and empties the queue.
  void stop();
  bool running() const { return running_.load(); }

  // Queues the work and gives its result once processed; rethrows the queue's refusal or the
  // handler's error (both counted as rejections), RequestCancelledError when cleared (not counted).
  boost::asio::awaitable<Json> submit_request(LoadHandler handler, RequestPriority priority = RequestPriority::NORMAL);
  std::pair<bool, std::optional<std::string>> check_rate_limit(const std::string& ip) {
    return rate_limiter_.check_rate_limit(ip);
  }
  // queue, backpressure, rate_limiter, processed_requests, rejected_requests, queue_overflow_count, running.
  Json get_stats() const;

  PriorityRequestQueue& request_queue() { return queue_; }
  BackpressureManager& backpressure() { return backpressure_; }
  SystemRateLimiter& rate_limiter() { return rate_limiter_; }
  long long max_concurrent_processing() const { return max_concurrent_; }

  // One round of the processor: the backpressure check, then the first item handed to a task of
  // its own on ex. Whether an item was taken (the processor pauses 0.1 s when not).
  boost::asio::awaitable<bool> process_step(boost::asio::any_io_executor ex);

 private:
  static boost::asio::awaitable<void> processor(std::weak_ptr<LoadManager> self, boost::asio::any_io_executor ex,
                                                std::uint64_t generation);
  static boost::asio::awaitable<void> process_item(std::shared_ptr<LoadManager> self, QueuedRequest item);

  std::shared_ptr<Clock> clock_;
  Logger log_{"core.domain.services.load_management"};
  PriorityRequestQueue queue_;
  BackpressureManager backpressure_;
  SystemRateLimiter rate_limiter_;
  long long max_concurrent_ = 100;
  std::unique_ptr<http::AsyncSemaphore> slots_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};  // a processor of an older start ends itself
  std::atomic<long long> processed_{0}, rejected_{0}, overflows_{0};
};

}  // namespace qv::gateway
