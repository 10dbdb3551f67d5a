/*
 * Builds and reads result maps: the builders set the leading members and with_fields adds the
 * caller's, while the readers check types before they take a value out.
 */
#include "kernel/result_map.hpp"

namespace qv {

namespace {
// Assignment replaces a key already in head, so fields can override success or error. Anything but
// an object, such as null, adds nothing.
ResultMap with_fields(ResultMap head, const Json& fields) {
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) head[it.key()] = it.value();
  return head;
}
}  // namespace

ResultMap result_ok(const Json& fields) {
  ResultMap r = Json::object();
  r["success"] = true;
  return with_fields(std::move(r), fields);
}

ResultMap result_error(const std::string& error, const Json& fields) {
  ResultMap r = Json::object();
  r["success"] = false;
  r["error"] = error;
  return with_fields(std::move(r), fields);
}

ResultMap result_message(bool ok, const std::string& message, const Json& fields) {
  ResultMap r = Json::object();
  r["success"] = ok;
  r["message"] = message;
  return with_fields(std::move(r), fields);
}

bool result_succeeded(const ResultMap& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("success");
  // The type check comes first because get<bool> throws on another type; a success of 1 counts as
  // false.
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

std::string result_error_text(const ResultMap& result) {
  if (!result.is_object()) return {};
  for (const char* key : {"error", "message"}) {
    const auto it = result.find(key);
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace qv
