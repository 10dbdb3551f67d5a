#pragma once
// The backup, integration and system health routes on the blueprint api_integrations (prefix
// /api/v1/admin), installed after its notification routes. Signed in, API version v1,
// administrators only.
#include <functional>
#include <memory>
#include <string>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::security {

class BackupManager;
class IntegrationsManager;

struct IntegrationsRoutesDeps {
  std::shared_ptr<BackupManager> backups;            // null: 500 "BackupManager не инициализирован"
  std::shared_ptr<IntegrationsManager> integrations;  // null: 500 "IntegrationsManager не инициализирован"
  // "ready", "degraded" or anything else (unavailable); may throw. Null: unavailable.
  std::function<std::string()> mail_readiness;
  std::function<std::string()> files_readiness;
};

void register_api_integrations_routes(http::Blueprint& bp, IntegrationsRoutesDeps deps, http::RouteGuards g);

}  // namespace qv::security
