#pragma once
// GET /api/v1/admin/notifications (blueprint api_notifications): the bell's list for the
// signed-in user, in the reply envelope.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::admin {

class ListAdminNotificationsUseCase;

// Guards used: login_required, version_v1, handle_api_errors.
void register_api_notifications_routes(http::Blueprint& bp, std::shared_ptr<const ListAdminNotificationsUseCase> use_case,
                                       const http::RouteGuards& g);

}  // namespace qv::admin
