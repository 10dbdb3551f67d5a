#pragma once
// The admin form of a plugin listener record and the figures of one run of a served listener.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "db/plugin_listener_repository.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/time_util.hpp"

namespace qv::extensions {

// One run of a served listener, made fresh at each start. Requests on the listener's threads
// count and record errors while the admin API reads.
class ListenerRuntimeStats {
 public:
  explicit ListenerRuntimeStats(const Clock& clock);

  void count_request() { requests_count_.fetch_add(1, std::memory_order_relaxed); }
  void record_error(std::string text);

  int64_t requests_count() const { return requests_count_.load(std::memory_order_relaxed); }
  std::optional<std::string> last_error() const;
  UtcTime started_at() const { return started_at_; }
  // {uptime_seconds (2 decimals), requests_count, last_error}
  Json runtime_view(const Clock& clock) const;

 private:
  std::atomic<int64_t> requests_count_{0};
  mutable std::mutex mu_;
  std::optional<std::string> last_error_;
  UtcTime started_at_;
  std::chrono::steady_clock::time_point started_steady_;
};

// The runtime view of a listener this process does not serve: zeros and a null error.
Json idle_runtime_view();

// id, plugin_name, external_ref, port, host, label, status, auto_start, metadata_json ({} when
// absent), created_at/updated_at (ISO text without offset, or null), created_by; then
// `runtime` when a non-empty view is given.
Json to_dict(const db::PluginListener& listener, const Json& runtime = Json());

}  // namespace qv::extensions
