#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// Time source. Code that waits, expires or backs off takes a Clock so tests can move time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, UTC.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic clock for durations and time-outs.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Unix seconds as a floating-point number (monitoring keeps times this way).
  double unix_seconds() const;

  static std::shared_ptr<Clock> system();
};

// A clock that only moves when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::nanoseconds d);

  // Pauses taken on this clock (http::sleep_on) wait for advances, not real time. Each one
  // registers its due time while it waits, so a test sees a pause begin and how long it is.
  std::uint64_t add_sleeper(std::chrono::steady_clock::time_point due);
  void remove_sleeper(std::uint64_t id);
  // The time left on the soonest sleeper whose due time the clock has not reached, once there is
  // one (waiting in real time, up to timeout); nullopt when none came.
  std::optional<std::chrono::nanoseconds> wait_for_sleeper(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<int64_t> offset_ns_{0};
  std::chrono::system_clock::time_point start_;
  mutable std::mutex sleepers_mu_;
  mutable std::condition_variable sleepers_cv_;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> sleepers_;
  std::uint64_t next_sleeper_ = 0;
};

// Random source: cryptographically secure by default; tests may inject a seeded one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(void* buf, std::size_t n) = 0;
  std::string bytes(std::size_t n);
  std::string hex(std::size_t nbytes);          // lowercase hex of n random bytes
  std::string urlsafe_token(std::size_t nbytes); // base64url without padding
  uint64_t uniform(uint64_t bound);              // in [0, bound)
  double unit();                                 // in [0, 1)
  std::string uuid4();

  static std::shared_ptr<RandomSource> secure();
  // Fast and unpredictable enough for ids that are no secrets (trace and span ids): each thread
  // draws from its own generator, seeded from the secure source. Never for keys or tokens.
  static std::shared_ptr<RandomSource> fast();
};

// Deterministic source for tests (never for secrets): the same seed gives the same bytes.
class SeededRandomSource : public RandomSource {
 public:
  explicit SeededRandomSource(uint64_t seed);
  void fill(void* buf, std::size_t n) override;

 private:
  std::mutex mu_;
  uint64_t state_;
};

}  // namespace qv
