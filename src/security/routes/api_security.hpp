#pragma once
// The IP lists, WAF rules, security events and temporary blocks admin API (blueprint
// api_security under /api/v1/admin). Signed in, API version v1, administrators only.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::security {

class SecurityManager;

// manager null: 500 "SecurityManager не инициализирован".
void register_api_security_routes(http::Blueprint& bp, std::shared_ptr<SecurityManager> manager, http::RouteGuards g);

}  // namespace qv::security
