/*
 * Keeps the times of admitted events per key and refuses a new one while the window holds the
 * limit. entries_ and lru_ hold the same keys and must change together, under mu_.
 */
#include "kernel/sliding_window_limiter.hpp"

#include <algorithm>
#include <iterator>

namespace qv {

// At least one key, because admit at the cap evicts lru_.front(), which must exist.
SlidingWindowLimiter::SlidingWindowLimiter(std::chrono::microseconds window, std::size_t max_keys)
    : window_(window), max_keys_(std::max<std::size_t>(1, max_keys)) {}

void SlidingWindowLimiter::prune(Entry& e, TimePoint now) const {
  while (!e.times.empty() && now - e.times.front() > window_) e.times.pop_front();
}

// Looks at the two least recently used keys and drops them once their windows are empty, so
// idle keys do not pile up while the map is below its cap.
void SlidingWindowLimiter::drop_idle(TimePoint now) {
  // admit adds at most one key per call, so dropping up to two lets a backlog of idle keys shrink.
  for (int i = 0; i < 2 && !lru_.empty(); ++i) {
    auto it = entries_.find(lru_.front());
    prune(it->second, now);
    if (!it->second.times.empty()) return;
    lru_.pop_front();
    entries_.erase(it);
  }
}

std::optional<std::chrono::microseconds> SlidingWindowLimiter::admit(const std::string& key, int64_t limit,
                                                                      TimePoint now) {
  std::lock_guard lock(mu_);
  // Runs before the lookup, since it may erase this very key.
  drop_idle(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      entries_.erase(lru_.front());
      lru_.pop_front();
    }
    lru_.push_back(key);
    it = entries_.emplace(key, Entry{{}, std::prev(lru_.end())}).first;
  } else {
    // Splicing moves the node and keeps the stored iterator valid; refused calls refresh the key
    // too.
    lru_.splice(lru_.end(), lru_, it->second.lru);
  }
  Entry& e = it->second;
  prune(e, now);
  // With a 60 s window and the oldest event 45 s ago, the answer is 15 s.
  if (static_cast<int64_t>(e.times.size()) >= limit && !e.times.empty())
    return std::chrono::duration_cast<std::chrono::microseconds>(window_ - (now - e.times.front()));
  e.times.push_back(now);
  return std::nullopt;
}

std::size_t SlidingWindowLimiter::tracked_keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qv
