#pragma once
// The services catalog routes of the services blueprint (api_services_v1, prefix
// /api/v1/admin): the catalog and the list of the static services, and the status and metrics
// of a discovered service.
#include <functional>
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::gateway {

class ServiceRegistry;

struct CatalogRouteDeps {
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<monitoring::MetricsCollector> metrics;
  // The gateway-operations catalog builders (blocking; they throw on failure).
  std::function<Json()> services_catalog;
  std::function<Json()> configured_services;
};

void register_catalog_routes(http::Blueprint& bp, CatalogRouteDeps deps, http::RouteGuards guards);

// The filters of /services/list over the configured-services map: search (name contains, any
// case), environment (equal), tags (comma list, one in common), status (an endpoint's health).
Json filter_services_list(const Json& services, const std::string& search, const std::string& status,
                          const std::string& environment, const std::string& tags);

}  // namespace qv::gateway
