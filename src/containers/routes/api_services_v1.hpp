#pragma once
// The service operation and information routes on the blueprint api_services_v1 (under
// /api/v1/admin): restart, start, stop, scale, update-version, health-check, the followed log
// and the information summary of a registered service's containers. Administrators only.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::containers {

class ContainerLifecycleManager;
class ServiceDirectory;

struct ServiceOpsDeps {
  std::shared_ptr<ContainerLifecycleManager> manager;  // null: 500 "ContainerLifecycleManager не инициализирован"
  std::shared_ptr<ServiceDirectory> directory;         // null: 500 "ServiceRegistry не инициализирован"
};

void register_operations_routes(http::Blueprint& bp, const ServiceOpsDeps& deps, const http::RouteGuards& g);
void register_info_routes(http::Blueprint& bp, const ServiceOpsDeps& deps, const http::RouteGuards& g);

}  // namespace qv::containers
