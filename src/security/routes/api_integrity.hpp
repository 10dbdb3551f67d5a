#pragma once
// The data-integrity admin API (blueprint api_integrity under /api/v1/admin): statistics,
// checkpoints and state values. Signed in, API version v1, administrators only.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::security {

class DataIntegrityManager;

struct IntegrityApiDeps {
  std::shared_ptr<DataIntegrityManager> manager;  // null: 500 "DataIntegrityManager не инициализирован"
};

void register_api_integrity_routes(http::Blueprint& bp, IntegrityApiDeps deps, http::RouteGuards g);

}  // namespace qv::security
