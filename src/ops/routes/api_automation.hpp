#pragma once
// The automation admin routes on the gateway-operations blueprint: API keys and their catalogs,
// webhooks and their delivery log, the deploy request, and the three inbound CI/CD
// notifications (proved by their senders' secrets instead of an admin session). The routes that
// deliver webhooks run on an io thread behind the guards, so a slow receiver holds no worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv::ops {

class APIKeyManager;
class CICDIntegration;
class WebhookManager;

struct AutomationRouteDeps {
  // The web server's key store at the time of the request (may be null).
  std::function<std::shared_ptr<APIKeyManager>()> api_keys;
  std::shared_ptr<WebhookManager> webhooks;
  std::shared_ptr<CICDIntegration> cicd;
  // list_entities_for_admin(scope, service_name).
  std::function<Json(const std::string&, const std::optional<std::string>&)> entities;
};

void register_api_automation_routes(http::Blueprint& bp, AutomationRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::ops
