#pragma once
// The request guards of the web host, handed to the gateway's route builders so that this area
// does not depend on the host, and the one way the gateway's admin routes stack them.
#include <functional>

#include "http/blueprint.hpp"

namespace qv::gateway {

struct RouteGuards {
  std::function<http::Handler(http::Handler)> login_required;
  std::function<http::Handler(http::Handler)> version_v1;
  std::function<http::Handler(http::Handler)> handle_api_errors;
  std::function<http::Handler(http::Handler)> csrf_protect;
  // True when the session is not an administrator's.
  std::function<bool(http::RequestContext&)> not_admin;
};

struct GuardStack {
  bool versioned = true;  // version_required("v1")
  bool csrf = false;
};

// Outermost first: login, API version, error mapping, CSRF; then the administrator test in the
// body, answered 403 {"success": false, "error": "Недостаточно прав"}.
http::Handler guarded(const RouteGuards& guards, GuardStack stack, http::Handler handler);

}  // namespace qv::gateway
