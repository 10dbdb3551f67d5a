#pragma once
// Admission counts per key over a sliding window, in memory: a key admits an event while fewer
// than the limit were admitted within the window. Bounded: at most max_keys keys are tracked
// (the least recently used goes first) and keys whose window has emptied are dropped. One
// short lock per call, no I/O: safe on io threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv {

class SlidingWindowLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  SlidingWindowLimiter(std::chrono::microseconds window, std::size_t max_keys);

  // Admits (and records) one event of the key at `now` when fewer than `limit` admitted
  // events lie within the window; otherwise records nothing and answers the time until the
  // oldest of them leaves the window.
  std::optional<std::chrono::microseconds> admit(const std::string& key, int64_t limit, TimePoint now);

  std::size_t tracked_keys() const;

 private:
  struct Entry {
    std::deque<TimePoint> times;  // oldest first
    std::list<std::string>::iterator lru;
  };
  void prune(Entry& e, TimePoint now) const;
  void drop_idle(TimePoint now);

  std::chrono::microseconds window_;
  std::size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // least recently used first
};

}  // namespace qv
