#pragma once
// The routing admin API (blueprint api_routing_v1, prefix /api/v1/admin): rules, static
// services and rule history.
#include <functional>
#include <memory>

#include "http/route_support.hpp"

namespace qv::gateway {

class RoutingStore;

// The request guards of the web host, handed in so this area does not depend on it.
using RouteGuards = http::RouteGuards;

void register_api_routing_routes(http::Blueprint& bp, std::shared_ptr<RoutingStore> store, RouteGuards guards);

}  // namespace qv::gateway
