#pragma once
// Around the forwarded traffic: a bulkhead per service (caps concurrent upstream calls, never
// queues), the auto-recovery book of failed services, graceful degradation with fallbacks, and
// the availability bookkeeping. Thread-safe.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/per_thread.hpp"

namespace qv::http {
class PeriodicTask;
}

namespace qv::gateway {

struct TaskGate;

enum class SystemState { healthy, degraded, unhealthy, recovering };
const char* to_text(SystemState s);

// "Bulkhead <name> limit exceeded: <current>/<max>"
class BulkheadFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The free slots are kept where they were last given back: a shared pool and one counter per
// thread (threads past kSpares share them), each on a line of its own. A call takes a slot from
// its thread's counter and gives it back there, so io threads write no common line per call;
// only when its own counter is empty does a thread take from the pool or from another thread's.
// Pool, counters and held slots always add up to the limit, so no more than the limit are held.
class alignas(64) Bulkhead {
 public:
  Bulkhead(std::string name, long long max_concurrent);

  // Holds one slot while alive.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Bulkhead* b) : b_(b) {}
    Permit(Permit&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    Bulkhead* b_ = nullptr;
  };
  // A slot, or BulkheadFullError at once.
  Permit acquire();

  template <class T>
  boost::asio::awaitable<T> execute(const std::function<boost::asio::awaitable<T>()>& op) {
    Permit p = acquire();
    co_return co_await op();
  }

  // BulkheadSnapshot: name, max_concurrent, current_requests, available_slots, utilization_percent.
  Json get_state() const;
  const std::string& name() const { return name_; }
  long long max_concurrent() const { return max_; }
  long long current_requests() const;

 private:
  static constexpr std::size_t kSpares = 32;
  struct alignas(64) Spare {
    std::atomic<long long> n{0};
  };
  // Takes one from c if it has any.
  static bool take_one(std::atomic<long long>& c) {
    long long n = c.load(std::memory_order_relaxed);
    while (n > 0)
      if (c.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    return false;
  }
  Spare& own_spare();
  bool take_elsewhere();
  // A count read while slots move between counters may be off by those moves: kept within what
  // can be held.
  long long held(long long count) const { return std::clamp(count, 0LL, std::max(max_, 0LL)); }

  std::string name_;
  long long max_;
  std::array<Spare, kSpares> spares_;
  alignas(64) std::atomic<long long> pool_;
};

class AutoRecovery {
 public:
  // config: resilience.auto_recovery (recovery_interval 30, max_recovery_attempts 3, recovery_timeout 60).
  explicit AutoRecovery(const Json& config, std::shared_ptr<Clock> clock = nullptr);
  ~AutoRecovery();

  void start(boost::asio::any_io_executor ex);  // first pass at once, then every recovery_interval
  void stop();
  bool running() const;

  void register_failure(const std::string& service, const std::optional<std::string>& error);
  void register_recovery(const std::string& service);
  // FailedServiceRecord list with service_name first, in insertion order.
  Json get_failed_services() const;
  std::size_t failed_count() const;
  // One recovery pass (the task's body).
  void run_pass();

  double recovery_interval() const { return interval_; }
  long long max_recovery_attempts() const { return max_attempts_; }

 private:
  Json config_;
  double interval_ = 30;
  long long max_attempts_ = 3;
  double recovery_timeout_ = 60;
  std::shared_ptr<Clock> clock_;
  Logger log_{"core.domain.services.resilience"};
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Json> book_;
  std::shared_ptr<TaskGate> gate_;  // keeps a late pass off a destroyed object
  std::unique_ptr<http::PeriodicTask> task_;
};

struct FallbackConfig {
  bool enabled = true;
  std::function<boost::asio::awaitable<Json>()> fallback_function;
  Json default_response;  // null or a map
  double timeout = 5.0;
};

class GracefulDegradation {
 public:
  explicit GracefulDegradation(const Json& config = Json::object());
  void register_fallback(const std::string& service, FallbackConfig fallback);
  // The operation within the fallback's time limit, else the fallback's answer (see the .cpp).
  boost::asio::awaitable<Json> execute_with_fallback(const std::string& service,
                                                     std::function<boost::asio::awaitable<Json>()> op);
  bool is_degraded(const std::string& service) const;
  void clear_degradation(const std::string& service);
  std::vector<std::string> degraded_services() const;

 private:
  Json config_;
  Logger log_{"core.domain.services.resilience"};
  mutable std::mutex mu_;
  std::unordered_map<std::string, FallbackConfig> fallbacks_;
  std::vector<std::string> degraded_;  // in marking order
};

class ResilienceManager {
 public:
  // section: `resilience`.
  explicit ResilienceManager(const Json& section = Json::object(), std::shared_ptr<Clock> clock = nullptr);
  ~ResilienceManager();

  // Starts auto-recovery and the 10 s availability task on ex; no effect when running.
  void start(boost::asio::any_io_executor ex);
  void stop();
  bool running() const;

  std::shared_ptr<Bulkhead> get_bulkhead(const std::string& service);
  // The same bulkhead through this thread's lookups (no lock once met); bulkheads are never
  // dropped, so the reference lives as long as the manager.
  Bulkhead& bulkhead_for(std::string_view service);
  Json get_availability_report() const;
  // One availability update (the monitoring task's body).
  void update_availability();

  AutoRecovery& auto_recovery() { return *auto_recovery_; }
  GracefulDegradation& graceful_degradation() { return *graceful_degradation_; }
  // Service name -> BulkheadSnapshot, in creation order.
  Json bulkheads() const;

 private:
  Json config_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"core.domain.services.resilience"};
  long long default_limit_ = 100;
  std::unique_ptr<AutoRecovery> auto_recovery_;
  std::unique_ptr<GracefulDegradation> graceful_degradation_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Bulkhead>> bulkheads_;
  std::vector<std::string> bulkhead_order_;
  PerThread<KeyedMemo<Bulkhead>> bulkhead_lookups_;
  // AvailabilityMetrics
  double total_downtime_ = 0;
  double start_time_ = 0;
  std::optional<double> last_failure_time_, last_recovery_time_;
  long long failure_count_ = 0, recovery_count_ = 0;
  SystemState state_ = SystemState::healthy;
  bool running_ = false;
  std::shared_ptr<TaskGate> gate_;
  std::unique_ptr<http::PeriodicTask> monitor_;
};

}  // namespace qv::gateway
