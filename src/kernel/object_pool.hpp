#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "kernel/json.hpp"

namespace qv {

// A bounded pool of reusable objects. Every operation holds the pool's mutex, factory and
// reset included, so a pool can be shared by io threads and workers alike.
template <class T>
class ObjectPool {
 public:
  using Factory = std::function<T()>;
  using Reset = std::function<void(T&)>;

  explicit ObjectPool(Factory factory, std::size_t max_size = 100, Reset reset = nullptr)
      : factory_(std::move(factory)), reset_(std::move(reset)), max_size_(max_size) {}

  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // The oldest idle object (reset before it is handed out), or a new one from the factory.
  T acquire() {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      T obj = std::move(idle_.front());
      idle_.pop_front();
      ++reused_;
      if (reset_) reset_(obj);
      return obj;
    }
    ++created_;
    return factory_();
  }

  // Keeps the object for reuse while fewer than max_size are idle; drops it otherwise.
  void release(T obj) {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_size_) idle_.push_back(std::move(obj));
  }

  // {created, reused, pool_size, hit_rate}
  Json get_stats() const {
    std::lock_guard lock(mu_);
    const uint64_t total = created_ + reused_;
    Json j = Json::object();
    j["created"] = created_;
    j["reused"] = reused_;
    j["pool_size"] = idle_.size();
    j["hit_rate"] = total == 0 ? 0.0 : static_cast<double>(reused_) / static_cast<double>(total);
    return j;
  }

  std::size_t max_size() const { return max_size_; }

 private:
  mutable std::mutex mu_;
  Factory factory_;
  Reset reset_;
  const std::size_t max_size_;
  std::deque<T> idle_;
  uint64_t created_ = 0;
  uint64_t reused_ = 0;
};

}  // namespace qv
