#pragma once
// The load-balancing admin API (blueprint api_load_balancing_v1, prefix /api/v1/admin): the
// distribution of each service, its algorithm and weights, statistics and the algorithms.
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::gateway {

class ServiceRegistry;

// Setting an algorithm or weights changes the live service entry (until the next registry
// refresh) and the balancer, and stores the value under load_balancing.services.<name> in the
// configuration file.
void register_api_load_balancing_routes(http::Blueprint& bp, std::shared_ptr<ServiceRegistry> registry,
                                        ConfigLoader& config, http::RouteGuards guards);

}  // namespace qv::gateway
