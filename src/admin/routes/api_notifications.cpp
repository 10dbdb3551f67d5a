/*
 * Registers the GET route that lists admin notifications: the handler turns the session into an
 * admin flag and a permission list and hands both to the use case.
 */
#include "admin/routes/api_notifications.hpp"

#include "admin/list_admin_notifications_use_case.hpp"
#include "http/context.hpp"
#include "identity/rbac_manager.hpp"

namespace qv::admin {

void register_api_notifications_routes(http::Blueprint& bp, std::shared_ptr<const ListAdminNotificationsUseCase> use_case,
                                       const http::RouteGuards& g) {
  http::Handler list = [use_case = std::move(use_case)](http::RequestContext& ctx) {
    const Json& session = ctx.session().data();
    const bool is_admin = session.is_object() && session.value("is_admin", false) == true;
    // An administrator gets the super_admin list whatever role the session names.
    const auto& permissions =
        identity::RBACManager::get_role_permissions(is_admin ? "super_admin" : identity::RBACManager::session_role_type(session));
    Json reply = use_case->execute(is_admin, permissions);
    return http::envelope_data(Json{{"count", reply["count"]}, {"notifications", std::move(reply["notifications"])}});
  };
  // Login is the outermost wrapper and error handling the innermost, right around the handler.
  http::Handler guarded = g.login_required(g.version_v1(g.handle_api_errors(std::move(list))));
  bp.route("/notifications", {"GET"}, std::move(guarded), "get_admin_notifications");
}

}  // namespace qv::admin
