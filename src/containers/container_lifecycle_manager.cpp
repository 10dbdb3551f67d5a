#include "containers/container_lifecycle_manager.hpp"

namespace qv::containers {

ContainerLifecycleManager::ContainerLifecycleManager(const Json& config)
    : config_(config.is_object() ? config : Json::object()) {}

void ContainerLifecycleManager::track_request_start(const std::string& container_id) {
  std::lock_guard lock(mu_);
  if (auto it = in_flight_.find(container_id); it != in_flight_.end()) ++it->second;
}

void ContainerLifecycleManager::track_request_end(const std::string& container_id) {
  std::lock_guard lock(mu_);
  if (auto it = in_flight_.find(container_id); it != in_flight_.end() && it->second > 0) --it->second;
}

void ContainerLifecycleManager::track_container(const std::string& container_id) {
  std::lock_guard lock(mu_);
  in_flight_.try_emplace(container_id, 0);
}

void ContainerLifecycleManager::untrack_container(const std::string& container_id) {
  std::lock_guard lock(mu_);
  in_flight_.erase(container_id);
}

bool ContainerLifecycleManager::is_tracked(const std::string& container_id) const {
  std::lock_guard lock(mu_);
  return in_flight_.count(container_id) != 0;
}

long long ContainerLifecycleManager::get_active_requests_count(const std::string& container_id) const {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(container_id);
  return it == in_flight_.end() ? 0 : it->second;
}

}  // namespace qv::containers
