#include "identity/routes/api_public_auth_v1.hpp"

#include "http/context.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/public_auth_records.hpp"
#include "identity/public_auth_reply.hpp"
#include "identity/public_auth_service.hpp"
#include "identity/request_guards.hpp"
#include "identity/unicode_text.hpp"

namespace qv::identity {

namespace {

using http::RequestContext;
using http::Response;
using ServicePtr = std::shared_ptr<PublicAuthService>;

Response service_unavailable() {
  return public_auth_error_response("service_unavailable", "Public auth service unavailable", 503);
}

Response unauthorized() { return public_auth_error_response("unauthorized", "Unauthorized", 401); }

// The body as JSON: nothing sent, or a JSON value that is empty, null or false, is {}; a body
// that is no JSON at all is refused like a bad field.
const Json& body_of(RequestContext& ctx) {
  static const Json empty = Json::object();
  const auto& req = ctx.request();
  const auto& parsed = req.json();
  if (!parsed) {
    if (trim_space(req.body).empty()) return empty;
    throw malformed_json_error();
  }
  return json_truthy(*parsed) ? *parsed : empty;
}

// The user id of the verified token; nothing when missing or 0.
std::optional<int64_t> auth_user_id(RequestContext& ctx) {
  const Json* auth = ctx.get<Json>("auth_context");
  if (!auth) return std::nullopt;
  const Json& id = json_member(*auth, "user_id");
  if (!id.is_number_integer() || id.get<int64_t>() == 0) return std::nullopt;
  return id.get<int64_t>();
}

// The user of the verified token; the signed-in routes run only with one.
int64_t signed_in_user(RequestContext& ctx) { return *auth_user_id(ctx); }

// Refusals of the use cases and of the body become the public envelope; anything else goes on
// to the shared error handler.
std::optional<Response> public_refusal(RequestContext&, const std::exception& e) {
  if (auto* invalid = dynamic_cast<const PayloadValidationError*>(&e)) return validation_error_response(*invalid);
  if (auto* refused = dynamic_cast<const PublicAuthError*>(&e)) return public_auth_error_response(*refused);
  return std::nullopt;
}

Response public_register(PublicAuthService& s, RequestContext& ctx) {
  return public_auth_data(s.register_user(RegisterRequest::from_json(body_of(ctx))), 201);
}

Response public_login(PublicAuthService& s, RequestContext& ctx) {
  auto request = LoginRequest::from_json(body_of(ctx));
  const auto& req = ctx.request();
  return public_auth_data(s.login(request, req.remote_addr, req.header("User-Agent")).to_json());
}

Response public_verify_email(PublicAuthService& s, RequestContext& ctx) {
  return public_auth_data(s.verify_email(VerifyEmailRequest::from_json(body_of(ctx)).token));
}

Response public_me_get(PublicAuthService& s, RequestContext& ctx) {
  return public_auth_data(s.get_profile(signed_in_user(ctx)).to_json());
}

// Only `email` (without `username`) starts an address change; anything else is a profile update.
Response public_me_patch(PublicAuthService& s, RequestContext& ctx) {
  const int64_t user_id = signed_in_user(ctx);
  const Json& body = body_of(ctx);
  if (body.is_object() && body.contains("email") && !body.contains("username"))
    return public_auth_data(s.request_email_change(user_id, ChangeEmailRequest::from_json(body)));
  return public_auth_data(s.update_profile(user_id, ProfileUpdateRequest::from_json(body)).to_json());
}

Response public_me_password(PublicAuthService& s, RequestContext& ctx) {
  const int64_t user_id = signed_in_user(ctx);
  s.change_password(user_id, PasswordChangeRequest::from_json(body_of(ctx)));
  return public_auth_message("Password updated");
}

Response public_token_refresh(PublicAuthService& s, RequestContext& ctx) {
  return public_auth_data(s.refresh_tokens(RefreshTokenRequest::from_json(body_of(ctx)).refresh_token).to_json());
}

// A body that does not validate counts as none: the access token alone is revoked.
Response public_logout(PublicAuthService& s, RequestContext& ctx) {
  LogoutRequest request;
  try {
    request = LogoutRequest::from_json(body_of(ctx));
  } catch (const PayloadValidationError&) {
  }
  s.logout(bearer_token(ctx.request()).value_or(""), request.refresh_token);
  return public_auth_message("Logged out");
}

Response public_mfa_setup(PublicAuthService& s, RequestContext& ctx) {
  return public_auth_data(s.mfa_setup(signed_in_user(ctx)));
}

Response public_mfa_enable(PublicAuthService& s, RequestContext& ctx) {
  const int64_t user_id = signed_in_user(ctx);
  auto r = MfaEnableRequest::from_json(body_of(ctx));
  s.mfa_enable(user_id, r.secret, r.code);
  return public_auth_message("MFA enabled");
}

Response public_mfa_disable(PublicAuthService& s, RequestContext& ctx) {
  const int64_t user_id = signed_in_user(ctx);
  auto r = MfaDisableRequest::from_json(body_of(ctx));
  s.mfa_disable(user_id, r.current_password, r.code);
  return public_auth_message("MFA disabled");
}

}  // namespace

void register_public_auth_routes(http::Blueprint& bp, PublicAuthRouteDeps deps) {
  // Open routes: no service answers 503. Signed-in routes: no user or no service answers 401.
  const http::Guards open{deps.api_errors}, bearer_open{deps.public_bearer, deps.api_errors};
  const http::Guards signed_in{deps.public_bearer, deps.api_errors,
                               http::refuse_when([](RequestContext& ctx) -> std::optional<Response> {
                                 if (!auth_user_id(ctx)) return unauthorized();
                                 return std::nullopt;
                               })};
  const http::OnError refusals = http::expecting(public_refusal);
  http::RouteTable<PublicAuthService> o(bp, deps.service, [](RequestContext&) { return service_unavailable(); });
  http::RouteTable<PublicAuthService> u(bp, deps.service, [](RequestContext&) { return unauthorized(); });

  o.post("/register", "public_register", open, public_register, refusals);
  o.post("/login", "public_login", open, public_login, refusals);
  o.post("/email/verify", "public_verify_email", open, public_verify_email, refusals);
  u.get("/me", "public_me_get", signed_in, public_me_get, refusals);
  u.patch("/me", "public_me_patch", signed_in, public_me_patch, refusals);
  u.patch("/me/password", "public_me_password", signed_in, public_me_password, refusals);
  o.post("/token/refresh", "public_token_refresh", open, public_token_refresh, refusals);
  o.post("/logout", "public_logout", bearer_open, public_logout, refusals);
  u.post("/mfa/setup", "public_mfa_setup", signed_in, public_mfa_setup, refusals);
  u.post("/mfa/enable", "public_mfa_enable", signed_in, public_mfa_enable, refusals);
  u.post("/mfa/disable", "public_mfa_disable", signed_in, public_mfa_disable, refusals);
}

}  // namespace qv::identity
