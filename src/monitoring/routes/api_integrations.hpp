#pragma once
// Notification channels and rules on the blueprint api_integrations (prefix /api/v1/admin),
// which also carries the integration routes of the security area.
#include <memory>

#include "http/route_helpers.hpp"

namespace qv::monitoring {

class NotificationsManager;

void register_notification_routes(http::Blueprint& bp, std::shared_ptr<NotificationsManager> manager,
                                   http::RouteGuards guards);

}  // namespace qv::monitoring
