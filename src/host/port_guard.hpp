#pragma once
// The admin/public port guard of the main listeners: with the public API on a port of its own,
// public paths are refused on the admin port and admin paths on the public port.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::http {
class App;
class Request;
}

namespace qv::host {

// Refused on the public port: the admin prefixes (/admin, /api/v1/admin, /api/admin), the older
// admin API and the admin sign-in pages. /metrics stays on both ports (scrapers may use either).
inline constexpr std::array<std::string_view, 6> PUBLIC_PORT_REFUSED{"/admin",    "/api/v1/admin", "/api/admin",
                                                                     "/api/base", "/login",        "/logout"};
inline constexpr std::array<std::string_view, 5> PUBLIC_PREFIXES{"/api/v1/db", "/api/module", "/api/v1/auth",
                                                                 "/api/openapi.json", "/api/docs/public"};

struct WebPortConfig {
  std::string host = "0.0.0.0";
  int port = 5000;
  int public_port = 5001;
  bool public_api_separate = false;
  bool public_api_enabled = true;
};

// From the `web` section of the whole configuration map, with the defaults above.
WebPortConfig get_web_port_config(const Json& config);
// A flag of the `web` section as get_web_port_config reads it: null or another kind gives def.
bool web_flag(const Json& value, bool def);

// True when the path equals a prefix or begins with a prefix followed by "/".
template <std::size_t N>
bool path_matches(std::string_view path, const std::array<std::string_view, N>& prefixes) {
  for (auto p : prefixes) {
    if (path == p) return true;
    if (path.size() > p.size() && path.substr(0, p.size()) == p && path[p.size()] == '/') return true;
  }
  return false;
}

// The local port the request arrived on, else the admin port.
int resolve_request_port(const http::Request& request, int admin_port);

// 404 or nothing.
std::optional<int> evaluate_platform_port_guard(int port, std::string_view path, int admin_port, int public_port,
                                                bool separate);

// Installs the guard hook when web.public_api_separate is true now (ports taken now).
void register_platform_port_guard(http::App& app, const Json& config);

}  // namespace qv::host
