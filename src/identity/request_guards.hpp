#pragma once
// Guards that wrap admin and signed-in handlers, outermost first: login_required,
// version_required("v1"), handle_api_errors, then permission_required(_any) and csrf_protect.
// Each either answers the request itself or calls the handler. Code that checks inside a
// handler (extension routes) asks the *_refusal functions: the guard's reply, or nothing.
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/blueprint.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/api_envelope.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class Request;
class RequestContext;
}

namespace qv::identity {

class JWTAuthManager;

// What the guards need of the web host. The web host stores itself in the application under
// "webserver_instance" as a GuardHost*.
class GuardHost {
 public:
  virtual ~GuardHost() = default;
  // A value of the live configuration (dotted key).
  virtual Json live_config(std::string_view key, const Json& def) const = 0;
  // Whether the `sessions` row with this session id is active and unexpired; false when that
  // cannot be told (no database).
  virtual bool admin_session_active(const std::string& session_id) = 0;
  // The shared JWT manager; null without an authentication manager.
  virtual std::shared_ptr<JWTAuthManager> jwt_manager() const = 0;
};

inline constexpr const char* kWebserverInstanceKey = "webserver_instance";
// The guard host of the request's application, or null.
GuardHost* find_guard_host(http::RequestContext& ctx);

// The first-run setup API, open without a session until setup is complete.
inline constexpr std::array<std::string_view, 7> SETUP_API_PATHS{
    "/api/admin/create", "/api/admin/check", "/api/db/config",     "/api/db/test",
    "/api/app/settings", "/api/setup/status", "/api/setup/complete"};

// A request-body validation failure; answered 400 "Ошибка валидации: <text>" by handle_api_errors.
class RequestValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The token of an "Authorization: Bearer <token>" header (blanks around it dropped); nothing
// without such a header.
std::optional<std::string> bearer_token(const http::Request& request);

using http::envelope_response;

// Whether the request's admin session is signed in: `authenticated` true and its `_id` names
// an active, unexpired `sessions` row.
bool session_signed_in(http::RequestContext& ctx);

// login_required's reply for a request that is not signed in: 401 "Authentication required"
// under /api/, else a redirect to /login?next=<path>; nothing when signed in (or for the setup
// API before setup is complete). A signed-in write whose body reads as JSON but is not sent as
// JSON (application/json or +json) is refused 415 code unsupported_media_type (json_media_refusal).
std::optional<http::Response> login_refusal(http::RequestContext& ctx);
std::optional<http::Response> json_media_refusal(http::RequestContext& ctx);
// permission_required's 403 "Недостаточно прав" (details required_permission, user_role), or
// nothing when session_role_grants allows it; the _any form names required_permissions.
std::optional<http::Response> permission_refusal(http::RequestContext& ctx, const std::string& permission);
std::optional<http::Response> permission_refusal_any(http::RequestContext& ctx,
                                                     const std::vector<std::string>& permissions);

// The in-handler check of the panel's permission routes: nothing when the session check of
// RBACManager::session_has_permission grants one of the ids (stored list first, then the role
// map), else 403 {"success": false, "error": "Forbidden"}.
std::optional<http::Response> forbidden_refusal(http::RequestContext& ctx, const std::vector<std::string>& permissions);

http::Handler login_required(http::Handler handler);
http::Handler permission_required(std::string permission, http::Handler handler);
http::Handler permission_required_any(std::vector<std::string> permissions, http::Handler handler);
http::Handler csrf_protect(http::Handler handler);
// logger: records "API error: <text>" for errors answered 500 (optional).
http::Handler handle_api_errors(http::Handler handler, std::optional<Logger> logger = std::nullopt);
// audience "admin" or "public"; on success the request carries the JwtAuthContext under
// "auth_context" (a Json map: type, user_id, username, aud, payload).
http::Handler require_jwt_audience(std::string audience, http::Handler handler);

// The guards as values for route tables (http::Guard; login_required and csrf_protect are such
// values as they are), in a list outermost first.
http::Guard api_errors(std::optional<Logger> logger = std::nullopt);          // handle_api_errors
http::Guard permission(std::string permission);                               // permission_required
http::Guard permission_any(std::vector<std::string> permissions);             // permission_required_any
http::Guard session_permission(std::vector<std::string> permissions);         // forbidden_refusal
// Administrators only; anyone else gets `refusal` (a 403).
http::Guard administrators(std::function<http::Response()> refusal);

// True when the session is NOT an administrator (the handler then answers 403 itself).
bool admin_only(http::RequestContext& ctx);

// The permission rule of the guards: administrators pass; otherwise the role map entry of the
// session's user_role ("operator" when absent) must grant one of the ids.
bool session_role_grants(http::RequestContext& ctx, const std::vector<std::string>& permissions);

}  // namespace qv::identity
