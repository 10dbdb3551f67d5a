#include "identity/routes/api_admin_auth_settings_v1.hpp"

#include "db/permission_type.hpp"
#include "http/context.hpp"
#include "identity/auth_settings_repository.hpp"
#include "identity/request_guards.hpp"

namespace qv::identity {

namespace {

using http::RequestContext;
using http::Response;
using Settings = std::shared_ptr<const AuthSettingsRepository>;

const std::string kSettingsManage(db::PermissionType::AUTH_SETTINGS_MANAGE);

// An absent body, or one that is no JSON, changes nothing.
const Json& patch_body(RequestContext& ctx) {
  static const Json empty = Json::object();
  const auto& body = ctx.request().json();
  return body ? *body : empty;
}

// The permission test, then the handler; errors go to handle_api_errors (a refused value 400).
http::Handler settings_route(bool write, std::function<Json(RequestContext&)> answer) {
  http::Handler h = handle_api_errors([answer = std::move(answer)](RequestContext& ctx) -> Response {
    if (auto refused = forbidden_refusal(ctx, {kSettingsManage})) return std::move(*refused);
    return envelope_response(api_success(ApiSuccessOptions{.data = answer(ctx)}));
  });
  return login_required(write ? csrf_protect(std::move(h)) : std::move(h));
}

}  // namespace

void register_admin_auth_settings_routes(http::Blueprint& bp, Settings settings) {
  bp.get("/public", settings_route(false, [settings](RequestContext&) { return settings->get_public_config().to_json(); }),
         "get_public_settings");
  bp.patch("/public",
           settings_route(true,
                          [settings](RequestContext& ctx) {
                            return settings->update_public_settings(patch_body(ctx)).to_json();
                          }),
           "patch_public_settings");
  bp.get("/lockout",
         settings_route(false, [settings](RequestContext&) { return settings->get_lockout_config().to_json(); }),
         "get_lockout_settings");
  bp.patch("/lockout",
           settings_route(true,
                          [settings](RequestContext& ctx) {
                            return settings->update_lockout_settings(patch_body(ctx)).to_json();
                          }),
           "patch_lockout_settings");
}

}  // namespace qv::identity
