#pragma once
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {
// Key order is observable in replies and stored files, so every JSON value keeps it.
using Json = nlohmann::ordered_json;

// Truth of a configuration or request value: null, false, 0, "" and empty containers are false.
bool json_truthy(const Json& v);

// The message of a caught exception (for `catch (...)` blocks): what(), or "unknown error";
// "" for a null pointer (no exception at all).
std::string exception_text(const std::exception_ptr& e);
}  // namespace qv
