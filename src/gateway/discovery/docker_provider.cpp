/*
 * Asks the container engine for its running containers and passes the list to
 * discovery::docker_services. The engine client is shared state: each call works on its own copy
 * of the pointer, and is_available may replace the client once a new one answers. Failures to list
 * give an empty map.
 */
#include <exception>

#include "containers/container_service.hpp"
#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/discovery/discovery_support.hpp"
#include "kernel/json.hpp"

namespace qv::gateway {

DockerProvider::DockerProvider(std::shared_ptr<containers::ContainerService> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<containers::ContainerService>()) {}

Json DockerProvider::services_from_containers(const Json& containers) { return discovery::docker_services(containers); }

std::shared_ptr<containers::ContainerService> DockerProvider::engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

boost::asio::awaitable<Json> DockerProvider::discover_services() {
  auto engine = this->engine();
  if (!engine->available()) co_return Json::object();
  // The job holds its own reference, so the client outlives the job even if is_available replaces
  // it meanwhile.
  auto job = [engine]() -> Json {
    try {
      Json listed = engine->list_containers(false);
      if (!listed.value("success", false)) return Json::object();
      return services_from_containers(listed["containers"]);
    } catch (const std::exception&) {
      return Json::object();
    }
  };
  try {
    co_return co_await discovery::off_io_thread(std::move(job));
  } catch (const std::exception&) {
    co_return Json::object();
  }
}

boost::asio::awaitable<bool> DockerProvider::is_available() {
  auto engine = this->engine();
  if (engine->available()) co_return true;
  // The engine may have come up since: a new client pings it again.
  auto settings = engine->settings();
  auto ping = [settings] { return std::make_shared<containers::ContainerService>(settings); };
  std::shared_ptr<containers::ContainerService> fresh;
  try {
    fresh = co_await discovery::off_io_thread(std::move(ping));
  } catch (const std::exception&) {
    co_return false;
  }
  if (!fresh->available()) co_return false;
  // Locked only after the last co_await, so the mutex is never held across a suspension. The
  // comparison keeps a client that another call installed during the ping; this one is then
  // dropped.
  std::lock_guard lock(mu_);
  if (engine_ == engine) engine_ = std::move(fresh);
  co_return true;
}

}  // namespace qv::gateway
