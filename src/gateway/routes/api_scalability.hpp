#pragma once
// The scalability admin API (blueprint api_scalability, prefix /api/v1/admin): the scaling
// report, the instance table, the sample history and the service search.
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"

namespace qv::gateway {

class ScalabilityManager;
class ServiceRegistry;

// A null manager: the routes other than the search answer 500 "Менеджер масштабируемости не
// инициализирован". The search reads the registry's indexes (nothing without a registry).
void register_api_scalability_routes(http::Blueprint& bp, std::shared_ptr<ScalabilityManager> manager,
                                     std::shared_ptr<ServiceRegistry> registry, http::RouteGuards guards);

}  // namespace qv::gateway
