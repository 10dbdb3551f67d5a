#pragma once
// The resilience admin API (blueprint api_resilience, prefix /api/v1/admin): availability,
// failed and degraded services, bulkheads, and marking a service restored.
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"

namespace qv::gateway {

class ResilienceManager;

// A null manager: every route answers 500 "ResilienceManager не инициализирован".
void register_api_resilience_routes(http::Blueprint& bp, std::shared_ptr<ResilienceManager> manager,
                                    http::RouteGuards guards);

}  // namespace qv::gateway
