#pragma once
// What every admin routes file needs: the web host's guards handed to areas that cannot depend
// on it, the plain error reply, the JSON body as an object, whole numbers from the query and
// the signed-in user's id. Free of Boost.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::http {

class RequestContext;

struct RouteGuards {
  std::function<Handler(Handler)> login_required;
  std::function<Handler(Handler)> version_v1;
  std::function<Handler(Handler)> handle_api_errors;
  std::function<Handler(Handler)> csrf_protect;
  // True when the session is not an administrator's.
  std::function<bool(RequestContext&)> not_admin;

  // Outermost first: login, API version v1 (when `versioned`), error mapping, CSRF (when
  // `csrf`); inside, a non-administrator gets 403 "Недостаточно прав".
  Handler admin(Handler handler, bool versioned = true, bool csrf = false) const;
};

// {"success": false, "error": error} with that status.
Response error_reply(const std::string& error, int status);

// The body as a JSON object. A missing (or null) body gives {} when `missing_is_empty`; anything
// else that is not an object throws std::invalid_argument("Тело запроса должно быть JSON-объектом").
Json body_object(RequestContext& ctx, bool missing_is_empty);

// The whole number (blanks around it allowed) of a query value; nullopt when absent or not one.
std::optional<std::int64_t> query_int(const RequestContext& ctx, const char* key);

// The session's `user_id` when it is a whole number (or its digits).
std::optional<std::int64_t> session_user_id(RequestContext& ctx);

}  // namespace qv::http
