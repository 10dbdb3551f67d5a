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

// Runs a route's call: refusals of the use cases and of the body become the public envelope;
// anything else goes on to the shared error handler.
template <class Call>
Response answer(Call&& call) {
  try {
    return call();
  } catch (const PayloadValidationError& e) {
    return validation_error_response(e);
  } catch (const PublicAuthError& e) {
    return public_auth_error_response(e);
  }
}

// An open route: no service answers 503.
using OpenRoute = std::function<Response(PublicAuthService&, RequestContext&)>;
// A signed-in route: no service or no user answers 401.
using UserRoute = std::function<Response(PublicAuthService&, int64_t, RequestContext&)>;

class Routes {
 public:
  explicit Routes(PublicAuthRouteDeps deps) : deps_(std::move(deps)) {}

  http::Handler open(OpenRoute route) const {
    return deps_.api_errors([service = deps_.service, route = std::move(route)](RequestContext& ctx) {
      ServicePtr s = service();
      if (!s) return service_unavailable();
      return answer([&] { return route(*s, ctx); });
    });
  }
  http::Handler signed_in(UserRoute route) const {
    return deps_.public_bearer(
        deps_.api_errors([service = deps_.service, route = std::move(route)](RequestContext& ctx) {
          ServicePtr s = service();
          auto user_id = auth_user_id(ctx);
          if (!s || !user_id) return unauthorized();
          return answer([&] { return route(*s, *user_id, ctx); });
        }));
  }
  // Guarded, but a missing service answers 503 like the open routes.
  http::Handler guarded_open(OpenRoute route) const { return deps_.public_bearer(open(std::move(route))); }

 private:
  PublicAuthRouteDeps deps_;
};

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

Response public_me_get(PublicAuthService& s, int64_t user_id, RequestContext&) {
  return public_auth_data(s.get_profile(user_id).to_json());
}

// Only `email` (without `username`) starts an address change; anything else is a profile update.
Response public_me_patch(PublicAuthService& s, int64_t user_id, RequestContext& ctx) {
  const Json& body = body_of(ctx);
  if (body.is_object() && body.contains("email") && !body.contains("username"))
    return public_auth_data(s.request_email_change(user_id, ChangeEmailRequest::from_json(body)));
  return public_auth_data(s.update_profile(user_id, ProfileUpdateRequest::from_json(body)).to_json());
}

Response public_me_password(PublicAuthService& s, int64_t user_id, RequestContext& ctx) {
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

Response public_mfa_setup(PublicAuthService& s, int64_t user_id, RequestContext&) {
  return public_auth_data(s.mfa_setup(user_id));
}

Response public_mfa_enable(PublicAuthService& s, int64_t user_id, RequestContext& ctx) {
  auto r = MfaEnableRequest::from_json(body_of(ctx));
  s.mfa_enable(user_id, r.secret, r.code);
  return public_auth_message("MFA enabled");
}

Response public_mfa_disable(PublicAuthService& s, int64_t user_id, RequestContext& ctx) {
  auto r = MfaDisableRequest::from_json(body_of(ctx));
  s.mfa_disable(user_id, r.current_password, r.code);
  return public_auth_message("MFA disabled");
}

}  // namespace

void register_public_auth_routes(http::Blueprint& bp, PublicAuthRouteDeps deps) {
  Routes r(std::move(deps));
  bp.post("/register", r.open(public_register), "public_register");
  bp.post("/login", r.open(public_login), "public_login");
  bp.post("/email/verify", r.open(public_verify_email), "public_verify_email");
  bp.get("/me", r.signed_in(public_me_get), "public_me_get");
  bp.route("/me", {"PATCH"}, r.signed_in(public_me_patch), "public_me_patch");
  bp.route("/me/password", {"PATCH"}, r.signed_in(public_me_password), "public_me_password");
  bp.post("/token/refresh", r.open(public_token_refresh), "public_token_refresh");
  bp.post("/logout", r.guarded_open(public_logout), "public_logout");
  bp.post("/mfa/setup", r.signed_in(public_mfa_setup), "public_mfa_setup");
  bp.post("/mfa/enable", r.signed_in(public_mfa_enable), "public_mfa_enable");
  bp.post("/mfa/disable", r.signed_in(public_mfa_disable), "public_mfa_disable");
}

}  // namespace qv::identity
