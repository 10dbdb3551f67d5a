/*
 * Reads loosely typed JSON by truthiness and shape; object_or_empty and list_or_empty return
 * either their argument, which must then outlive the result, or a static empty value shared by all
 * callers.
 */
#include "market/json_fields.hpp"

namespace qv::market {

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!json_truthy(v)) return {};
  return v.dump();
}

Json first_truthy(const Json& item, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json& v = json_member(item, k);
    if (json_truthy(v)) return v;
  }
  return nullptr;
}

const Json& object_or_empty(const Json& v) {
  static const Json empty = Json::object();
  return v.is_object() ? v : empty;
}

const Json& list_or_empty(const Json& v) {
  static const Json empty = Json::array();
  return v.is_array() ? v : empty;
}

}  // namespace qv::market
