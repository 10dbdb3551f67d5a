#pragma once
// The attack-protection admin API (blueprint api_security_protection under /api/v1/admin): the
// statistics and a test of a JSON document against the input validator. Signed in, API version
// v1, administrators only.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::security {

class SecurityProtectionManager;

// manager null: 500 "SecurityProtectionManager не инициализирован".
void register_api_security_protection_routes(http::Blueprint& bp, std::shared_ptr<SecurityProtectionManager> manager,
                                             http::RouteGuards g);

}  // namespace qv::security
