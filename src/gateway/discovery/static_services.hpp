#pragma once
// Static services: backend services declared by hand under routing.static_services, their
// validation and normal form, and the probe that reads a service's version over HTTP.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::gateway {

inline constexpr const char* DEFAULT_VERSION_PATH = "/version";
inline constexpr const char* UNKNOWN_VERSION = "\xE2\x80\x94";  // em dash

using Validation = std::pair<bool, std::optional<std::string>>;

Validation validate_service_name(const Json& name);
Validation validate_endpoint(const Json& host, const Json& port, const Json& protocol = nullptr);
std::string normalize_health_path(const Json& path);
// The seven known keys in order; throws std::invalid_argument for a port that is neither a
// number nor a text holding one.
Json normalize_static_service_entry(const Json& raw);
// host, port, protocol, health_path.
Json entry_to_endpoint(const Json& entry);
// The names routing rules may use: every key of the routing.static_services map, whether its
// value is a map or not (none when the section is not a map). `section` is that map itself.
std::set<std::string> known_static_service_names(const Json& section);
// The same read from the whole configuration.
std::set<std::string> get_known_service_names(const Json& configuration);
// Name -> normalised entry for every map entry of routing.static_services.
Json get_static_services_from_config(const Json& configuration);

// The service's version: its configured `version`, else the trimmed body of GET
// <protocol>://<host>:<port><version_path>; UNKNOWN_VERSION on any failure. Blocking: call it
// from a worker thread.
std::string resolve_service_version(const Json& entry, double timeout_seconds = 5.0,
                                    const std::string& version_path = DEFAULT_VERSION_PATH);

}  // namespace qv::gateway
