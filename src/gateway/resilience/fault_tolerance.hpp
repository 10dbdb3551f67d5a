#pragma once
// Guards of every upstream call: a retry handler per service (jittered exponential back-off)
// and a circuit breaker per service endpoint. A breaker decides admission and records outcomes
// under its lock but never holds it during the call, so calls to one endpoint run concurrently.
// Thread-safe; in memory only.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/per_thread.hpp"

namespace qv::gateway {

enum class CircuitState { closed, open, half_open };
const char* to_text(CircuitState s);  // "closed", "open", "half_open"

struct CircuitBreakerConfig {
  long long failure_threshold = 5;
  long long success_threshold = 2;
  double timeout = 60;  // seconds open after the last failure
};

struct RetryConfig {
  long long max_attempts = 3;
  double initial_delay = 1.0;
  double max_delay = 60.0;
  double exponential_base = 2.0;
  bool jitter = true;
};

// The refusal of an open breaker: "Circuit breaker <key> is OPEN (retry in <s>s)".
class CircuitOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when the exception is the cancellation of the request (not a failure: never recorded
// nor retried).
bool is_cancellation(const std::exception_ptr& e);

class CircuitBreaker {
 public:
  CircuitBreaker(std::string name, CircuitBreakerConfig config, std::shared_ptr<Clock> clock = nullptr);

  // Lets a call through or throws CircuitOpenError (an open breaker whose time-out has passed
  // turns half-open and lets it through).
  void admit();
  void record_success();
  void record_failure();

  // admit, run, record. Cancellation passes through unrecorded.
  template <class T>
  boost::asio::awaitable<T> call(const std::function<boost::asio::awaitable<T>()>& op) {
    admit();
    std::exception_ptr error;
    try {
      T result = co_await op();
      record_success();
      co_return result;
    } catch (...) {
      error = std::current_exception();
    }
    record_outcome(error);
    std::rethrow_exception(error);
  }
  // The failure of an admitted call (a cancellation is none).
  void record_outcome(const std::exception_ptr& error) {
    if (!is_cancellation(error)) record_failure();
  }

  // CircuitBreakerSnapshot: state, failure_count, success_count, last_failure_time, time_until_retry.
  Json get_state() const;
  void reset();
  const std::string& name() const { return name_; }
  const CircuitBreakerConfig& config() const { return config_; }
  CircuitState state() const;

 private:
  std::string name_;
  CircuitBreakerConfig config_;
  std::shared_ptr<Clock> clock_;
  Logger log_;
  // Changed under mu_; state and failures are atomics too so that the common case (closed, no
  // failure since the last success) admits and records without taking the lock.
  mutable std::mutex mu_;
  std::atomic<CircuitState> state_{CircuitState::closed};
  std::atomic<long long> failure_count_{0};
  long long success_count_ = 0;
  std::optional<double> last_failure_time_;  // Unix seconds
};

class RetryHandler {
 public:
  // Pauses between attempts; the default sleeps on the caller's executor (tests record instead).
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
  // Whether a failed attempt may be repeated; empty: every failure may.
  using RetryPredicate = std::function<bool(const std::exception_ptr&)>;

  RetryHandler(RetryConfig config, std::shared_ptr<RandomSource> random = nullptr, Sleeper sleeper = {});

  // The pause before attempt+1 in seconds: initial_delay * base^(attempt-1), capped at
  // max_delay, times (0.5 + 0.5 u) with jitter.
  double delay_for(long long attempt, double u) const;

  template <class T>
  boost::asio::awaitable<T> execute(const std::function<boost::asio::awaitable<T>()>& op, const std::string& op_name,
                                    const RetryPredicate& may_retry = {}) {
    return execute_each<T>(std::cref(op), op_name, may_retry);
  }

  // What an attempt holds while it runs: nothing.
  struct HoldNothing {
    struct Held {};
    Held operator()() const { return {}; }
  };

  // The attempts of one retried call as a plain object, for a coroutine that makes them in its
  // own frame (execute_each below is the model):
  //   for (Attempts a(...);;) {
  //     std::exception_ptr error;
  //     try { a.begin(); <hold>; result = co_await <attempt>; <release>; a.succeeded(); break; }
  //     catch (...) { error = std::current_exception(); }
  //     co_await a.after_failure(error);  // rethrows when no attempt follows
  //   }
  // With a breaker, each attempt goes through it as CircuitBreaker::call would take it. Without
  // a handler there is one attempt and its failure passes through unrecorded and unlogged.
  class Attempts {
   public:
    // Throws std::runtime_error when the handler's max_attempts is below 1 (no attempt is made).
    // op_name, may_retry and the breaker must outlive the attempts.
    Attempts(RetryHandler* handler, const std::string& op_name, const RetryPredicate& may_retry,
             CircuitBreaker* breaker = nullptr);
    // A single attempt: no handler, no breaker.
    static Attempts single();

    // Starts the next attempt: the breaker admits it or throws CircuitOpenError (the attempt's
    // failure).
    void begin() {
      ++attempt_;
      admitted_ = false;
      if (breaker_) {
        breaker_->admit();
        admitted_ = true;
      }
    }
    // What the attempt holds while it runs (a bulkhead slot in the proxy), from hold(). A refusal
    // to give it fails the attempt before the endpoint is reached: retried like any failure, but
    // not the endpoint's failure, so the breaker does not count it (a burst over a bulkhead's
    // limit would otherwise open the breaker of a healthy endpoint).
    template <class Hold>
    auto take(Hold& hold) -> decltype(hold()) {
      try {
        return hold();
      } catch (...) {
        admitted_ = false;
        throw;
      }
    }
    // The attempt succeeded (anything it held already released).
    void succeeded() {
      if (breaker_) breaker_->record_success();
    }
    // The attempt failed with `error` (anything it held already released): records it with the
    // breaker, then rethrows it when it ends the call, else gives the pause before the next.
    boost::asio::awaitable<void> after_failure(const std::exception_ptr& error);

   private:
    RetryHandler* handler_;
    const std::string* op_name_;
    const RetryPredicate* may_retry_;
    CircuitBreaker* breaker_;
    long long attempt_ = 0;
    bool admitted_ = false;
  };

  // The same over any callable giving an awaitable<T>, kept in the retry loop's own frame.
  // With a breaker, each attempt goes through it as CircuitBreaker::call would take it; hold()
  // is called once admitted (see take), and what it gives is held for the attempt (released
  // before the outcome is recorded). No frame of their own: this loop's frame is the only one.
  template <class T, class Op, class Hold = HoldNothing>
  boost::asio::awaitable<T> execute_each(Op op, const std::string& op_name, const RetryPredicate& may_retry = {},
                                         CircuitBreaker* breaker = nullptr, Hold hold = {}) {
    for (Attempts attempts(this, op_name, may_retry, breaker);;) {
      std::exception_ptr error;
      try {
        attempts.begin();
        auto held = attempts.take(hold);
        T result = co_await op();
        held = decltype(held)();
        attempts.succeeded();
        co_return result;
      } catch (...) {
        error = std::current_exception();
      }
      co_await attempts.after_failure(error);
    }
  }

  const RetryConfig& config() const { return config_; }

 private:
  double next_pause(long long attempt, const std::exception_ptr& error);  // draws jitter, logs the retry
  void log_exhausted(const std::string& op_name, long long attempts, const std::exception_ptr& error) const;
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d);

  RetryConfig config_;
  std::shared_ptr<RandomSource> random_;
  Sleeper sleeper_;
  Logger log_{"core.domain.services.fault_tolerance"};
};

class FaultToleranceManager {
 public:
  // section: `fault_tolerance` (circuit_breaker, retry, services.<name>.circuit_breaker|retry).
  explicit FaultToleranceManager(const Json& section = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                                 std::shared_ptr<RandomSource> random = nullptr, RetryHandler::Sleeper sleeper = {});
  ~FaultToleranceManager();

  static std::string breaker_key(const std::string& service, const std::optional<std::string>& endpoint_key);

  std::shared_ptr<CircuitBreaker> get_circuit_breaker(const std::string& service,
                                                      const std::optional<std::string>& endpoint_key = std::nullopt);
  std::shared_ptr<RetryHandler> get_retry_handler(const std::string& service);
  // The same objects through this thread's lookups (no lock once the thread has met them).
  // Breakers and handlers are never dropped, so the references live as long as the manager.
  CircuitBreaker& breaker_for(std::string_view service, std::string_view endpoint_key);
  RetryHandler& retry_handler_for(std::string_view service);

  // The attempts of one call to the endpoint: the service's retry handler and the endpoint's
  // breaker (see RetryHandler::Attempts). may_retry must outlive them.
  RetryHandler::Attempts attempts_for(std::string_view service, std::string_view endpoint_key,
                                      const RetryHandler::RetryPredicate& may_retry) {
    CircuitBreaker& breaker = breaker_for(service, endpoint_key);
    return RetryHandler::Attempts(&retry_handler_for(service), breaker.name(), may_retry, &breaker);
  }

  // Retry handler of the service around the endpoint's breaker around op; each admitted attempt
  // holds what hold() gives while it runs (see RetryHandler::execute_each).
  template <class T, class Op = std::function<boost::asio::awaitable<T>()>, class Hold = RetryHandler::HoldNothing>
  boost::asio::awaitable<T> execute_with_fault_tolerance(const std::string& service, const std::string& endpoint_key,
                                                         Op op, const RetryHandler::RetryPredicate& may_retry = {},
                                                         Hold hold = {}) {
    CircuitBreaker& breaker = breaker_for(service, endpoint_key);
    RetryHandler& retry = retry_handler_for(service);
    // No coroutine here: the retry loop's frame holds op and makes each attempt.
    return retry.execute_each<T>(std::move(op), breaker.name(), may_retry, &breaker, std::move(hold));
  }

  // The snapshot, or {"state": "not_initialized"} (nothing is created).
  Json get_circuit_breaker_state(const std::string& service, const std::optional<std::string>& endpoint_key = std::nullopt) const;
  bool reset_circuit_breaker(const std::string& service, const std::optional<std::string>& endpoint_key = std::nullopt);
  // Breaker key -> snapshot, in creation order.
  Json get_all_circuit_breakers() const;

  CircuitBreakerConfig breaker_config_for(const std::string& service) const;
  RetryConfig retry_config_for(const std::string& service) const;

 private:
  Json config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  RetryHandler::Sleeper sleeper_;
  Logger log_{"core.domain.services.fault_tolerance"};
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CircuitBreaker>> breakers_;
  std::vector<std::string> breaker_order_;
  std::unordered_map<std::string, std::shared_ptr<RetryHandler>> retry_handlers_;
  // A thread's breaker and retry-handler lookups: made, used and dropped only in
  // fault_tolerance.cpp, so no other object file carries their layout.
  struct Lookups;
  PerThread<Lookups> lookups_;
};

}  // namespace qv::gateway
