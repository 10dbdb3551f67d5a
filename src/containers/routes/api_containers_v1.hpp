#pragma once
// The per-container admin routes (blueprint api_containers_v1 under /api/v1/admin: engine
// status, resources and limits, events, details) and the older container routes (blueprint
// api_containers_legacy under /api/admin: start, stop or restart, status, list). Each request
// uses an engine client of its own. Administrators only.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::containers {

class ContainerService;

struct ContainersApiDeps {
  // A new engine client per request; empty: one from the environment.
  std::function<std::shared_ptr<const ContainerService>()> engine;
};

void register_api_containers_routes(http::Blueprint& bp, ContainersApiDeps deps, const http::RouteGuards& g);
void register_api_containers_legacy_routes(http::Blueprint& bp, ContainersApiDeps deps, const http::RouteGuards& g);

}  // namespace qv::containers
