#pragma once
// The gateway-operations health and catalog routes (after the nested studio): sign-in, error
// mapping and the administrator test; no API version guard.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::ops {

class GatewayOpsHealthUseCase;
class GetServicesCatalogUseCase;

struct GatewayOpsRouteDeps {
  std::shared_ptr<const GatewayOpsHealthUseCase> health;
  std::shared_ptr<const GetServicesCatalogUseCase> catalog;
};

void register_api_gateway_ops_routes(http::Blueprint& bp, GatewayOpsRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::ops
