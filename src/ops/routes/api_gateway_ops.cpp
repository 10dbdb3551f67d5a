/*
 * Answers two administrator GET requests with a success reply that wraps whatever the matching use
 * case's execute() returns. Both handlers read one constant dependency object, built at
 * registration and shared between the routes.
 */
#include "ops/routes/api_gateway_ops.hpp"

#include "http/response.hpp"
#include "ops/services_catalog.hpp"

namespace qv::ops {

namespace {

using http::RequestContext;
using http::Response;

Response health(const GatewayOpsRouteDeps& d, RequestContext&) {
  return http::json_success({{"health", d.health->execute()}});
}

Response catalog(const GatewayOpsRouteDeps& d, RequestContext&) {
  return http::json_success({{"catalog", d.catalog->execute()}});
}

}  // namespace

// Both pointers in deps must be set, because the handlers dereference them without a check.
void register_api_gateway_ops_routes(http::Blueprint& bp, GatewayOpsRouteDeps deps, const http::RouteGuards& g) {
  auto d = std::make_shared<const GatewayOpsRouteDeps>(std::move(deps));
  const http::Guards guards = g.admin({.versioned = false});
  http::RouteTable<const GatewayOpsRouteDeps> t(bp, d);
  t.get("/gateway-ops/health", "gateway_ops_health", guards, health);
  t.get("/gateway-ops/catalog", "gateway_ops_catalog", guards, catalog);
}

}  // namespace qv::ops
