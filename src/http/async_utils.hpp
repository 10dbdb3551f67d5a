// Small coroutine tools: an async semaphore, a single-flight guard and periodic background tasks.
// All of them work on any Asio executor and may be used from several threads.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/clock.hpp"

namespace qv::http {

namespace asio = boost::asio;

// Counting semaphore whose waiters are suspended coroutines, never blocked threads.
// Waiters are served in arrival order.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  bool try_acquire();
  // Waits for a permit until `deadline`; false when the deadline passed first (or the wait was cancelled).
  asio::awaitable<bool> acquire_until(std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> acquire();
  void release();
  std::size_t available() const;
  std::size_t waiting() const;

  // Holds one permit and gives it back on destruction.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) std::exchange(s_, nullptr)->release();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };
  // A permit, or an empty one when the deadline passed first.
  asio::awaitable<Permit> permit_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  void unlink(Waiter* w);
  void release_locked();

  mutable std::mutex mu_;
  std::size_t available_;
  std::list<Waiter*> waiters_;
};

// Lets one run of a job happen at a time; a run asked for while one is going returns at once.
class SingleFlight {
 public:
  bool running() const { return busy_.load(std::memory_order_acquire); }

  // Runs `job` unless a run is already going; true when this call ran it.
  template <class F>
  asio::awaitable<bool> run(F job) {
    if (busy_.exchange(true, std::memory_order_acq_rel)) co_return false;
    Reset r{busy_};
    co_await job();
    co_return true;
  }
  // Same, for blocking code.
  template <class F>
  bool run_sync(F&& job) {
    if (busy_.exchange(true, std::memory_order_acq_rel)) return false;
    Reset r{busy_};
    std::forward<F>(job)();
    return true;
  }

 private:
  struct Reset {
    std::atomic<bool>& b;
    ~Reset() { b.store(false, std::memory_order_release); }
  };
  std::atomic<bool> busy_{false};
};

// Suspends the calling coroutine for `d` on its own executor (a timer, never a blocked thread).
asio::awaitable<void> async_sleep(std::chrono::nanoseconds d);
// The same pause measured on `clock`: on a ManualClock it lasts until the clock has been advanced
// by `d` (looking at it every millisecond, registered as a sleeper meanwhile).
asio::awaitable<void> sleep_on(std::shared_ptr<Clock> clock, std::chrono::nanoseconds d);

// Runs a coroutine every `interval` until stopped. A run that throws is logged and the next run
// still happens. Due times are read from the Clock; wake() makes the task look at the clock again
// at once (tests move a ManualClock and wake it instead of sleeping).
class PeriodicTask {
 public:
  using Body = std::function<asio::awaitable<void>()>;
  struct Options {
    std::string name;                           // for the log
    std::chrono::milliseconds interval{30000};
    bool run_immediately = true;                // first run at start, else after one interval
    std::shared_ptr<Clock> clock;               // null: the system clock
  };

  PeriodicTask(asio::any_io_executor ex, Options opts, Body body);
  ~PeriodicTask();  // stops
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void start();
  void stop();  // no new run starts; a run in progress finishes
  void wake();
  bool running() const;
  std::uint64_t runs() const;      // runs started so far
  std::uint64_t failures() const;  // runs that threw

 private:
  struct State;
  static asio::awaitable<void> loop(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace qv::http
