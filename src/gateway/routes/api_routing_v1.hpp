#pragma once
// The routing admin API (blueprint api_routing_v1, prefix /api/v1/admin): rules, static
// services and rule history.
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"

namespace qv::gateway {

class RoutingStore;

void register_api_routing_routes(http::Blueprint& bp, std::shared_ptr<RoutingStore> store, http::RouteGuards guards);

}  // namespace qv::gateway
