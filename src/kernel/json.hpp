#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {
// Key order is observable in replies and stored files, so every JSON value keeps it.
using Json = nlohmann::ordered_json;

// Truth of a configuration or request value: null, false, 0, "" and empty containers are false.
bool json_truthy(const Json& v);
// A request flag: as json_truthy, except that a text reading "false" (blanks around it, any
// letter case) is false.
bool json_flag(const Json& v);

// A scalar as text: a string as it is, a number or boolean as JSON writes it (a setting written
// unquoted in YAML, `secret_key: 12345`, is still the operator's text); else empty.
std::string json_scalar_text(const Json& v);
// The member `key` of an object; a null value when `v` is not an object or lacks the key.
const Json& json_member(const Json& v, std::string_view key);
// The object under `key` of `*v`; nullptr when `v` is null or not an object, or the key is absent or
// holds no object. Chains: json_object_at(json_object_at(&config, "services"), name).
const Json* json_object_at(const Json* v, std::string_view key);
// The number under `key` of an object; `fallback` when absent, not a number or `v` is no object.
double json_number_or(const Json& v, std::string_view key, double fallback);
// A value read as a whole number: an integer; a finite fraction cut toward zero; a text that
// spells one (blanks around it, an optional sign). Nothing for anything else (booleans too).
std::optional<int64_t> json_whole_number(const Json& v);
// A double cut toward zero, when it is finite and fits in 64 bits; converting any other double to
// an integer is undefined behaviour.
std::optional<int64_t> whole_part(double d);
// A JSON number (not a text) cut toward zero, when it fits in an int.
std::optional<int> json_int(const Json& v);
// json_whole_number, when it fits in an int (a number of the configuration: a port, a count).
std::optional<int> json_whole_int(const Json& v);

// The message of a caught exception (for `catch (...)` blocks): what(), or "unknown error";
// "" for a null pointer (no exception at all).
std::string exception_text(const std::exception_ptr& e);
}  // namespace qv
