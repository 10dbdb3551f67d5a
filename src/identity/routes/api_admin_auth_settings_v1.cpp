/*
 * Serves reading and changing of the public registration and lockout settings. Each handler makes
 * one call on the shared repository and wraps the result in the data envelope; access and error
 * replies are left to the guard lists at registration.
 */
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
using Repo = const AuthSettingsRepository;

const std::string kSettingsManage(db::PermissionType::AUTH_SETTINGS_MANAGE);

// An absent body, or one that is no JSON, changes nothing.
const Json& patch_body(RequestContext& ctx) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json empty = Json::object();
  const auto& body = ctx.request().json();
  return body ? *body : empty;
}

Response get_public(const Repo& s, RequestContext&) { return http::envelope_data(s.get_public_config().to_json()); }

Response patch_public(const Repo& s, RequestContext& ctx) {
  // The reply carries what the update returns, so the client needs no second GET.
  return http::envelope_data(s.update_public_settings(patch_body(ctx)).to_json());
}

Response get_lockout(const Repo& s, RequestContext&) { return http::envelope_data(s.get_lockout_config().to_json()); }

Response patch_lockout(const Repo& s, RequestContext& ctx) {
  return http::envelope_data(s.update_lockout_settings(patch_body(ctx)).to_json());
}

}  // namespace

void register_admin_auth_settings_routes(http::Blueprint& bp, Settings settings) {
  // The permission test, then the handler; errors go to handle_api_errors (a refused value 400).
  const http::Guards read{login_required, api_errors(), session_permission({kSettingsManage})};
  // Outermost first: sign-in, then the CSRF token, which the read list omits because it serves
  // GET, then the error wrapper around the permission test and handler.
  const http::Guards write{login_required, csrf_protect, api_errors(), session_permission({kSettingsManage})};
  http::RouteTable<Repo> t(bp, std::move(settings));
  t.get("/public", "get_public_settings", read, get_public);
  t.patch("/public", "patch_public_settings", write, patch_public);
  t.get("/lockout", "get_lockout_settings", read, get_lockout);
  t.patch("/lockout", "patch_lockout_settings", write, patch_lockout);
}

}  // namespace qv::identity
