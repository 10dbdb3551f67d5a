// Readings of the loosely typed fields the registry and the market's stored maps hold.
#pragma once
#include <initializer_list>
#include <string>

#include "kernel/json.hpp"

namespace qv::market {

// A value taken as text: null and other empty values give "", a text itself, anything else its
// JSON form.
std::string as_text(const Json& v);

// The value of the first of the keys whose value is truthy, else null.
Json first_truthy(const Json& item, std::initializer_list<const char*> keys);

// The value itself when it is a map (a list), else a shared empty one.
const Json& object_or_empty(const Json& v);
const Json& list_or_empty(const Json& v);

}  // namespace qv::market
