#pragma once
#include <nlohmann/json.hpp>

namespace qv {
// Key order is observable in replies and stored files, so every JSON value keeps it.
using Json = nlohmann::ordered_json;
}  // namespace qv
