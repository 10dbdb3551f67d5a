#pragma once
// The load-management admin API (blueprint api_load, prefix /api/v1/admin).
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"

namespace qv::gateway {

class LoadManager;

// A null manager: every route answers 500 "LoadManager не инициализирован".
void register_api_load_routes(http::Blueprint& bp, std::shared_ptr<LoadManager> manager, http::RouteGuards guards);

}  // namespace qv::gateway
