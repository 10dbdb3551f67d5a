#pragma once
// The containers this process started, with the number of forwarded requests in flight on
// each. Only containers that are tracked are counted; any other id is ignored. Thread-safe.
#include <mutex>
#include <string>
#include <unordered_map>

#include "containers/request_tracker.hpp"
#include "kernel/json.hpp"

namespace qv::containers {

class ContainerLifecycleManager : public RequestTracker {
 public:
  // config: the `container_lifecycle` section.
  explicit ContainerLifecycleManager(const Json& config = Json::object());

  void track_request_start(const std::string& container_id) override;
  void track_request_end(const std::string& container_id) override;

  // Starts or stops counting a container (a start through this manager tracks it).
  void track_container(const std::string& container_id);
  void untrack_container(const std::string& container_id);
  bool is_tracked(const std::string& container_id) const;
  long long get_active_requests_count(const std::string& container_id) const;

 private:
  Json config_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, long long> in_flight_;
};

}  // namespace qv::containers
