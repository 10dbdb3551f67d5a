#pragma once
// What the JSON route handlers of every area need: the request body as an object, whole numbers
// from the query, the signed-in user's id, the {success: false, error} reply, and the web host's
// guards handed to areas that cannot depend on it, stacked one way.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/blueprint.hpp"
#include "http/response.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {

class RequestContext;

struct RouteGuards {
  std::function<Handler(Handler)> login_required;
  std::function<Handler(Handler)> version_v1;
  std::function<Handler(Handler)> handle_api_errors;
  std::function<Handler(Handler)> csrf_protect;
  // True when the session is not an administrator's.
  std::function<bool(RequestContext&)> not_admin;
};

struct GuardStack {
  bool versioned = true;  // version_required("v1")
  bool csrf = false;
  const char* refusal_key = "error";  // the member that carries the 403 text
};

// Outermost first: login, API version, error mapping, CSRF; then the administrator test in the
// body, answered 403 {"success": false, <refusal_key>: "Недостаточно прав"}.
Handler guarded(const RouteGuards& guards, GuardStack stack, Handler handler);

// {"success": false, "error": error} with the status.
Response json_failure(const std::string& error, int status);
// {"success": true} followed by the members of `fields` (an object), status 200.
Response json_success(const Json& fields = Json::object());

// The JSON body as an object, held by the request (bind it by reference: a copy of a body is
// work an outside client chose). A missing body (or a JSON null) is {} when missing_is_empty;
// anything else that is not an object throws std::invalid_argument.
const Json& json_object_body(RequestContext& ctx, bool missing_is_empty = true);

// A whole number from the query (blanks after the digits allowed), or def when absent. Throws
// std::invalid_argument "invalid literal for int() with base 10: '<text>'" otherwise.
int64_t query_int(const RequestContext& ctx, const char* key, int64_t def);
// The same for routes where a value that is no whole number counts as absent: nullopt then.
std::optional<int64_t> query_int_opt(const RequestContext& ctx, const char* key);
// A decimal number from the query; nullopt when absent or no number.
std::optional<double> query_number_opt(const RequestContext& ctx, const char* key);

// The session's `user_id` as a number (a text of digits counts), or none.
std::optional<int64_t> session_user_id(RequestContext& ctx);

// fn's reply; an escaping error is logged at error level as `message` followed by its text (with
// the active exception when with_trace) and answered 500 {"success": false, "error": text}.
template <class F>
Response reply_or_500(const Logger& log, std::string_view message, F&& fn, bool with_trace = false) {
  try {
    return fn();
  } catch (const std::exception& e) {
    const std::string text = std::string(message) + "%s";
    with_trace ? log.exception(text, e.what()) : log.error(text, e.what());
    return json_failure(e.what(), 500);
  }
}

}  // namespace qv::http
