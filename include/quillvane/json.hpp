#pragma once
#include <nlohmann/json.hpp>

namespace qv {
// The JSON value of the SDK; key order is kept, as everywhere in the core.
using Json = nlohmann::ordered_json;
}  // namespace qv
