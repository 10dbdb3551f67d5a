#pragma once
#include <string>

#include "kernel/json.hpp"

namespace qv {

// The result shape of managers and older handlers, answered unchanged as a JSON object:
// `success` always, `error` (or `message`) on failure, anything else operation-specific.
// Managers catch their own failures and return one of these instead of throwing.
using ResultMap = Json;

// {"success": true} followed by the members of `fields` (an object) in their order.
ResultMap result_ok(const Json& fields = Json::object());
// {"success": false, "error": text} followed by the members of `fields`.
ResultMap result_error(const std::string& error, const Json& fields = Json::object());
// {"success": ok, "message": text} followed by the members of `fields`.
ResultMap result_message(bool ok, const std::string& message, const Json& fields = Json::object());

// True when the map's `success` member is the boolean true.
bool result_succeeded(const ResultMap& result);
// The failure text: `error` when it is a text, else `message`, else empty.
std::string result_error_text(const ResultMap& result);

}  // namespace qv
