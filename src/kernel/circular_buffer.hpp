#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {

// A fixed-size ring of the most recent items; the oldest falls out when it is full.
// Storage grows up to max_size once and is then reused, so a full ring never allocates.
template <class T>
class CircularBuffer {
 public:
  explicit CircularBuffer(std::size_t max_size = 1000) : max_size_(max_size) {}

  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  void append(T item) {
    std::lock_guard lock(mu_);
    if (max_size_ == 0) return;
    if (items_.size() < max_size_) {
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = (head_ + 1) % max_size_;
  }

  // All items, oldest first.
  std::vector<T> get_all() const {
    std::lock_guard lock(mu_);
    return copy_newest(items_.size());
  }

  // The newest `count` items, oldest first; none for a count of zero or less.
  std::vector<T> get_recent(int64_t count) const {
    std::lock_guard lock(mu_);
    if (count <= 0) return {};
    const auto n = static_cast<std::size_t>(count);
    return copy_newest(n < items_.size() ? n : items_.size());
  }

  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
    head_ = 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t max_size() const { return max_size_; }

 private:
  // Caller holds mu_. items_[head_] is the oldest once the ring has wrapped.
  std::vector<T> copy_newest(std::size_t n) const {
    std::vector<T> out;
    out.reserve(n);
    const std::size_t size = items_.size();
    for (std::size_t k = size - n; k < size; ++k) out.push_back(items_[(head_ + k) % size]);
    return out;
  }

  mutable std::mutex mu_;
  const std::size_t max_size_;
  std::vector<T> items_;
  std::size_t head_ = 0;  // index of the oldest item; 0 until the ring wraps
};

}  // namespace qv
