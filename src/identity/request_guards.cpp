/*
 * Decides whether a request may reach its handler, from the session, the session row known to the
 * GuardHost, the CSRF token or a bearer token. The *_refusal functions hold the session decisions
 * and return a reply or nothing; the wrappers run them per request and call the handler when
 * nothing comes back. The functions returning http::Guard package the same checks for route
 * tables. Role checks read the session data without testing the sign-in, so login_required has to
 * stand outside them.
 */
#include "identity/request_guards.hpp"

#include <any>

#include "identity/csrf.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/rbac_manager.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"

namespace qv::identity {

namespace {

http::Response api_error_reply(const std::string& message, std::string code, int status,
                               std::optional<Json> details = std::nullopt) {
  return http::envelope_error(message, std::move(code), status, std::move(details));
}

// Whole paths are compared: "/api/setup/status" matches, "/api/setup/status/x" does not.
bool is_setup_path(std::string_view path) {
  for (auto p : SETUP_API_PATHS) {
    if (p == path) return true;
  }
  return false;
}

std::string session_role_type(http::RequestContext& ctx) {
  return RBACManager::session_role_type(ctx.session().data());
}

std::optional<http::Response> refusal_unless_granted(http::RequestContext& ctx,
                                                     const std::vector<std::string>& permissions, Json details) {
  if (RBACManager::role_map_grants(ctx.session().data(), permissions)) return std::nullopt;
  // Added on refusal, to show which role type was judged; a session without user_role is reported
  // as "operator", the type the check used.
  details["user_role"] = session_role_type(ctx);
  return api_error_reply("Недостаточно прав", "forbidden", 403, std::move(details));
}

}  // namespace

// The value "Bearer  abc " gives "abc". With nothing but blanks after the scheme the result is an
// empty string, not nothing, so require_jwt_audience passes it on to token validation. The prefix
// is matched with its exact case.
std::optional<std::string> bearer_token(const http::Request& request) {
  std::string auth = request.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  auto b = auth.find_first_not_of(" \t\r\n", 7);
  auto e = auth.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : auth.substr(b, e - b + 1);
}

GuardHost* find_guard_host(http::RequestContext& ctx) {
  std::any v = ctx.app().attribute(kWebserverInstanceKey);
  // any_cast matches the exact type, so the host must be stored as GuardHost*; a pointer to a
  // derived class would read as no host.
  if (auto p = std::any_cast<GuardHost*>(&v)) return *p;
  return nullptr;
}

// The session's own values are tested first, the host's lookup last. The string test must precede
// get<std::string>, which cannot convert other types. Without a host the request counts as not
// signed in.
bool session_signed_in(http::RequestContext& ctx) {
  http::Session& s = ctx.session();
  if (s.get("authenticated") != Json(true)) return false;
  Json id = s.get("_id");
  if (!id.is_string() || id.get<std::string>().empty()) return false;
  GuardHost* host = find_guard_host(ctx);
  return host && host->admin_session_active(id.get<std::string>());
}

// A POST of {"a":1} sent as text/plain gets 415; the same body sent as application/json passes,
// and so does a form such as a=1, which does not parse as JSON. The body is parsed last, after the
// cheap tests.
std::optional<http::Response> json_media_refusal(http::RequestContext& ctx) {
  const http::Request& req = ctx.request();
  if (req.body.empty() || req.is_json()) return std::nullopt;
  const std::string_view method = req.method;
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return std::nullopt;
  // A form is no JSON; JSON under another type is what a page of another origin can send
  // without asking first, signed by the browser's cookie.
  if (!req.json()) return std::nullopt;
  return api_error_reply("Content-Type must be application/json", "unsupported_media_type", 415);
}

std::optional<http::Response> login_refusal(http::RequestContext& ctx) {
  const auto& path = ctx.request().path;
  if (is_setup_path(path)) {
    try {
      GuardHost* host = find_guard_host(ctx);
      // The default false means a missing setting counts as setup not complete. Once it is true,
      // or when there is no host, these paths need a session like the rest.
      if (host && host->live_config("app.setup_completed", false) != Json(true)) return std::nullopt;
    } catch (const std::exception&) {
      // Fall through to the session check.
    }
  }
  if (session_signed_in(ctx)) return json_media_refusal(ctx);
  // API callers get a status they can test; a browser page is sent to the login form. The path is
  // encoded so that characters such as & stay inside the next value.
  if (path.rfind("/api/", 0) == 0) return api_error_reply("Authentication required", "unauthorized", 401);
  return http::Response::redirect("/login?next=" + http::url_encode(ctx.request().full_path()), 302);
}

http::Handler login_required(http::Handler handler) {
  return [handler = std::move(handler)](http::RequestContext& ctx) -> http::Response {
    if (auto refused = login_refusal(ctx)) return std::move(*refused);
    return handler(ctx);
  };
}

bool session_role_grants(http::RequestContext& ctx, const std::vector<std::string>& permissions) {
  return RBACManager::role_map_grants(ctx.session().data(), permissions);
}

std::optional<http::Response> permission_refusal(http::RequestContext& ctx, const std::string& permission) {
  return refusal_unless_granted(ctx, {permission}, Json{{"required_permission", permission}});
}

std::optional<http::Response> permission_refusal_any(http::RequestContext& ctx,
                                                     const std::vector<std::string>& permissions) {
  return refusal_unless_granted(ctx, permissions, Json{{"required_permissions", permissions}});
}

// One granted id is enough, and an empty list refuses even an administrator, as the loop never
// runs. Unlike permission_refusal this check honours the session's stored list, so the two can
// differ for one session.
std::optional<http::Response> forbidden_refusal(http::RequestContext& ctx, const std::vector<std::string>& permissions) {
  const Json& session = ctx.session().data();
  for (const auto& p : permissions)
    if (RBACManager::session_has_permission(p, session)) return std::nullopt;
  return http::json_failure("Forbidden", 403);
}

http::Handler permission_required(std::string permission, http::Handler handler) {
  return [permission = std::move(permission),
          handler = std::move(handler)](http::RequestContext& ctx) -> http::Response {
    if (auto refused = permission_refusal(ctx, permission)) return std::move(*refused);
    return handler(ctx);
  };
}

http::Handler permission_required_any(std::vector<std::string> permissions, http::Handler handler) {
  return [permissions = std::move(permissions),
          handler = std::move(handler)](http::RequestContext& ctx) -> http::Response {
    if (auto refused = permission_refusal_any(ctx, permissions)) return std::move(*refused);
    return handler(ctx);
  };
}

http::Handler csrf_protect(http::Handler handler) {
  return [handler = std::move(handler)](http::RequestContext& ctx) {
    const auto& m = ctx.request().method;
    // Reading methods pass without a token, so a handler behind this guard must not change state
    // on them.
    if (m == "GET" || m == "HEAD" || m == "OPTIONS") return handler(ctx);
    auto [ok, message] = validate_csrf_token(ctx);
    if (ok) return handler(ctx);
    return api_error_reply(message.empty() ? "CSRF validation failed" : message, "csrf_failed", 403);
  };
}

// The catch order matters: RequestValidationError is an invalid_argument, which is a
// std::exception, so the narrower types must come first. RequestValidationError("x") is answered
// with validation_error; a plain invalid_argument("x") with value_error and the bare text.
http::Handler handle_api_errors(http::Handler handler, std::optional<Logger> logger) {
  return [handler = std::move(handler), logger = std::move(logger)](http::RequestContext& ctx) -> http::Response {
    try {
      return handler(ctx);
    } catch (const http::HttpError&) {
      throw;  // an HTTP answer chosen by the handler goes to the error handlers
    } catch (const RequestValidationError& e) {
      return api_error_reply(std::string("Ошибка валидации: ") + e.what(), "validation_error", 400);
    } catch (const std::invalid_argument& e) {
      return api_error_reply(e.what(), "value_error", 400);
    } catch (const std::exception& e) {
      // The text goes in as an argument, so a percent sign in it is not read as a format.
      if (logger) logger->error("API error: %s", e.what());
      return api_error_reply(e.what(), "internal_error", 500);
    }
  };
}

// The checks run from token to audience: 401 without a bearer token, 503 without a JWT manager,
// 401 for an invalid or non-access token, 403 for the wrong audience. The handler runs after all
// of them.
http::Handler require_jwt_audience(std::string audience, http::Handler handler) {
  return [audience = std::move(audience), handler = std::move(handler)](http::RequestContext& ctx) {
    auto bearer = bearer_token(ctx.request());
    if (!bearer) return api_error_reply("Требуется Bearer token", "unauthorized", 401);
    const std::string& token = *bearer;

    GuardHost* host = find_guard_host(ctx);
    std::shared_ptr<JWTAuthManager> jwt = host ? host->jwt_manager() : nullptr;
    if (!jwt) return api_error_reply("Auth manager недоступен", "service_unavailable", 503);

    TokenCheck check = jwt->validate_token(token);
    // The payload is tested as well because it is dereferenced just below.
    if (!check.valid || !check.payload) {
      return api_error_reply(check.error && !check.error->empty() ? *check.error : "Invalid token", "invalid_token",
                             401);
    }
    const Json& claims = *check.payload;
    if (claims.value("type", Json()) != TokenType::ACCESS)
      return api_error_reply("Invalid token type", "invalid_token", 401);

    static const Logger log("web.decorators");
    std::string resolved = resolve_token_audience(claims, &log);
    // Tells an audience written in the token from one that was resolved without it. A token
    // resolved as admin on a public route gets "Admin token not allowed" if it has the claim, and
    // the general text below if not; both are 403.
    bool has_aud = claims.contains("aud") && claims["aud"].is_string() && !claims["aud"].get<std::string>().empty();
    if (audience == AUD_ADMIN && resolved == AUD_PUBLIC)
      return api_error_reply("Public token not allowed", "forbidden", 403);
    if (audience == AUD_PUBLIC && resolved == AUD_ADMIN && has_aud)
      return api_error_reply("Admin token not allowed", "forbidden", 403);
    if (resolved != audience) return api_error_reply("Invalid token audience", "forbidden", 403);

    // Stays 0 for a token without a sub claim, so handlers must not take 0 for a user.
    long long user_id = 0;
    if (claims.contains("sub")) {
      auto id = token_user_id(claims);
      // Not a whole number: the error reaches the error handlers.
      if (!id) {
        const Json& sub = claims["sub"];
        // A string is taken as it is, since dump would add JSON quotes: sub "abc" is reported as
        // 'abc'.
        const std::string text = sub.is_string() ? sub.get<std::string>() : sub.dump();
        throw std::runtime_error("invalid literal for int(): '" + text + "'");
      }
      user_id = *id;
    }
    Json context = {{"type", "jwt"},
                    {"user_id", user_id},
                    {"username", claims.value("username", std::string())},
                    {"aud", resolved},
                    {"payload", claims}};
    ctx.set("auth_context", std::move(context));
    return handler(ctx);
  };
}

http::Guard api_errors(std::optional<Logger> logger) {
  return [logger = std::move(logger)](http::Handler h) { return handle_api_errors(std::move(h), logger); };
}

http::Guard permission(std::string permission) {
  // The captured id is copied for each handler, so one guard value can wrap several routes.
  return [permission = std::move(permission)](http::Handler h) { return permission_required(permission, std::move(h)); };
}

http::Guard permission_any(std::vector<std::string> permissions) {
  return [permissions = std::move(permissions)](http::Handler h) {
    return permission_required_any(permissions, std::move(h));
  };
}

http::Guard session_permission(std::vector<std::string> permissions) {
  // Built on forbidden_refusal, so the stored permission list counts here, while permission() goes
  // by the role map.
  return http::refuse_when([permissions = std::move(permissions)](http::RequestContext& ctx) {
    return forbidden_refusal(ctx, permissions);
  });
}

// The refusal must hold a callable: an empty std::function throws when the first request is
// refused.
http::Guard administrators(std::function<http::Response()> refusal) {
  return http::refuse_when([refusal = std::move(refusal)](http::RequestContext& ctx) -> std::optional<http::Response> {
    if (admin_only(ctx)) return refusal();
    return std::nullopt;
  });
}

bool admin_only(http::RequestContext& ctx) { return ctx.session().get("is_admin") != Json(true); }

}  // namespace qv::identity
