/*
 * Reports process memory use, hands out reusable JSON objects and arrays from two pools, and
 * counts live objects through weak references. Pool sizes come from the configuration at
 * construction. Tracking never keeps an object alive: expired records are dropped by
 * optimize_memory or by track_object as the list grows, both under tracked_mu_.
 */
#include "kernel/memory_optimizer.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace qv {

namespace {

// A missing, non-integer or negative setting gives 1000 instead of an error; 0 is accepted as it
// stands.
std::size_t pool_size_from(const Json& config, const char* key) {
  constexpr std::size_t kDefault = 1000;
  if (!config.is_object()) return kDefault;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return kDefault;
  return static_cast<std::size_t>(it->get<int64_t>());
}

// A value of another type, which release_dict does not refuse, is replaced by a fresh object.
void reset_to_empty_object(Json& j) {
  if (j.is_object()) j.clear();  // keeps the storage that makes pooling worth it
  else j = Json::object();
}

void reset_to_empty_array(Json& j) {
  if (j.is_array()) j.clear();
  else j = Json::array();
}

}  // namespace

// Linux only, through /proc. If statm cannot be parsed, rss and vms keep their initial values.
ProcessMemory read_process_memory() {
  ProcessMemory m;
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  {
    std::ifstream statm("/proc/self/statm");
    uint64_t size_pages = 0, resident_pages = 0;
    if (statm >> size_pages >> resident_pages) {
      m.vms = size_pages * page;
      m.rss = resident_pages * page;
    }
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    // The label "MemTotal:" is 9 characters long, and the figure after it is in kB, hence the 1024
    // below: 204800 kB of rss on a 2048000 kB machine gives 10 percent.
    std::istringstream in(line.substr(9));
    uint64_t total_kb = 0;
    if (in >> total_kb && total_kb > 0)
      m.percent = static_cast<double>(m.rss) * 100.0 / (static_cast<double>(total_kb) * 1024.0);
    break;
  }
  return m;
}

MemoryOptimizer::MemoryOptimizer(const Json& config)
    : log_("memory_optimizer"),
      dict_pool_([] { return Json::object(); }, pool_size_from(config, "dict_pool_size"), reset_to_empty_object),
      list_pool_([] { return Json::array(); }, pool_size_from(config, "list_pool_size"), reset_to_empty_array) {
  log_.info("MemoryOptimizer инициализирован");
}

Json MemoryOptimizer::get_dict() { return dict_pool_.acquire(); }
void MemoryOptimizer::release_dict(Json dict) { dict_pool_.release(std::move(dict)); }
Json MemoryOptimizer::get_list() { return list_pool_.acquire(); }
void MemoryOptimizer::release_list(Json list) { list_pool_.release(std::move(list)); }

Json MemoryOptimizer::get_memory_stats() {
  const ProcessMemory mem = read_process_memory();
  std::size_t tracked;
  {
    // This lock ends with the block, so tracked_mu_ and stats_mu_ are never held together here.
    std::lock_guard lock(tracked_mu_);
    tracked = static_cast<std::size_t>(std::count_if(tracked_.begin(), tracked_.end(),
                                                     [](const auto& w) { return !w.expired(); }));
  }
  std::lock_guard lock(stats_mu_);
  Json j = Json::object();
  j["rss"] = mem.rss;
  j["vms"] = mem.vms;
  j["percent"] = mem.percent;
  j["dict_pool"] = dict_pool_.get_stats();
  j["list_pool"] = list_pool_.get_stats();
  j["gc_counts"] = Json::array();
  j["tracked_objects"] = tracked;
  return j;
}

// The caller must hold tracked_mu_.
std::size_t MemoryOptimizer::prune_tracked_locked() {
  const auto before = tracked_.size();
  std::erase_if(tracked_, [](const auto& w) { return w.expired(); });
  return before - tracked_.size();
}

// The result counts expired records removed by this call, not bytes freed; those track_object
// pruned earlier are not included.
std::size_t MemoryOptimizer::optimize_memory() {
  std::size_t collected;
  {
    std::lock_guard lock(tracked_mu_);
    collected = prune_tracked_locked();
  }
  // Asks glibc to return free heap memory to the system, after the lock is released so that
  // tracking need not wait.
  malloc_trim(0);
  log_.debug("GC собрал %d объектов", collected);
  return collected;
}

void MemoryOptimizer::track_object(const std::shared_ptr<const void>& object) {
  if (!object) return;
  std::lock_guard lock(tracked_mu_);
  // Dead records are dropped whenever the list doubles, so it stays proportional to the live ones.
  if (tracked_.size() >= prune_at_) {
    prune_tracked_locked();
    // With 100 survivors the next prune comes at 200 records; with 10 it comes at 64.
    prune_at_ = std::max<std::size_t>(64, tracked_.size() * 2);
  }
  // Tracking one object twice adds two records, and both count in tracked_objects.
  tracked_.emplace_back(object);
}

}  // namespace qv
