#pragma once
// The routing admin API (blueprint api_routing_v1, prefix /api/v1/admin): rules, static
// services and rule history.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"

namespace qv::gateway {

class RoutingStore;

// The request guards of the web host, handed in so this area does not depend on it.
struct RouteGuards {
  std::function<http::Handler(http::Handler)> login_required;
  std::function<http::Handler(http::Handler)> version_v1;
  std::function<http::Handler(http::Handler)> handle_api_errors;
  std::function<http::Handler(http::Handler)> csrf_protect;
  // True when the session is not an administrator's.
  std::function<bool(http::RequestContext&)> not_admin;
};

void register_api_routing_routes(http::Blueprint& bp, std::shared_ptr<RoutingStore> store, RouteGuards guards);

}  // namespace qv::gateway
