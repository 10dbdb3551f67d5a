#pragma once
// What the JSON route handlers of every area need: the request body as an object, whole numbers
// from the query, the signed-in user's id and the {success: false, error} reply.
#include <cstdint>
#include <optional>
#include <string>

#include "http/response.hpp"
#include "kernel/json.hpp"

namespace qv::http {

class RequestContext;

// {"success": false, "error": error} with the status.
Response json_failure(const std::string& error, int status);
// {"success": true} followed by the members of `fields` (an object), status 200.
Response json_success(const Json& fields = Json::object());

// The JSON body as an object. A missing body (or a JSON null) is {} when missing_is_empty;
// anything else that is not an object throws std::invalid_argument.
Json json_object_body(RequestContext& ctx, bool missing_is_empty = true);

// A whole number from the query (blanks after the digits allowed), or def when absent. Throws
// std::invalid_argument "invalid literal for int() with base 10: '<text>'" otherwise.
int64_t query_int(const RequestContext& ctx, const char* key, int64_t def);

// The session's `user_id` as a number (a text of digits counts), or none.
std::optional<int64_t> session_user_id(RequestContext& ctx);

}  // namespace qv::http
