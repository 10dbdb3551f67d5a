#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/object_pool.hpp"

namespace qv {

// Pools of empty maps and lists for hot paths (the proxy takes its header maps here) and
// the process's memory figures. Thread-safe.
//
// There is no garbage collector in this runtime: `gc_thresholds` is accepted and ignored,
// `gc_counts` is an empty list, and optimize_memory() returns free heap pages to the system
// and drops the records of tracked objects that have died.
class MemoryOptimizer {
 public:
  // config: the `memory_optimization` section (dict_pool_size, list_pool_size; default 1000 each).
  explicit MemoryOptimizer(const Json& config = Json::object());

  Json get_dict();  // an empty JSON object
  void release_dict(Json dict);
  Json get_list();  // an empty JSON array
  void release_list(Json list);

  // {rss, vms, percent, dict_pool, list_pool, gc_counts, tracked_objects}
  Json get_memory_stats();
  // Returns how many dead tracked objects were dropped.
  std::size_t optimize_memory();
  // Counts the object in tracked_objects while it lives; holds it weakly.
  void track_object(const std::shared_ptr<const void>& object);

  const ObjectPool<Json>& dict_pool() const { return dict_pool_; }
  const ObjectPool<Json>& list_pool() const { return list_pool_; }

 private:
  std::size_t prune_tracked_locked();

  Logger log_;
  ObjectPool<Json> dict_pool_;
  ObjectPool<Json> list_pool_;
  std::mutex stats_mu_;
  std::mutex tracked_mu_;
  std::vector<std::weak_ptr<const void>> tracked_;
  std::size_t prune_at_ = 64;
};

// Memory of this process as /proc reports it (0 when it cannot be read).
struct ProcessMemory {
  uint64_t rss = 0;      // resident bytes
  uint64_t vms = 0;      // virtual bytes
  double percent = 0.0;  // resident share of host memory, per cent
};
ProcessMemory read_process_memory();

}  // namespace qv
