#pragma once
// The request guards of the web host, handed to the gateway's route builders so that this area
// does not depend on the host, and the one way the gateway's admin routes stack them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/logger.hpp"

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

// A versioned admin route over a manager: 500 {"success": false, "error": missing} while there
// is none, else what fn answers.
template <class M>
http::Handler with_manager(const RouteGuards& guards, std::shared_ptr<M> manager, const char* missing,
                           std::function<http::Response(M&, http::RequestContext&)> fn) {
  return guarded(guards, GuardStack{.versioned = true},
                 [manager = std::move(manager), missing, fn = std::move(fn)](http::RequestContext& ctx) {
                   if (!manager) return http::json_failure(missing, 500);
                   return fn(*manager, ctx);
                 });
}

// fn's reply; an escaping error is logged at error level as `message` followed by its text (with
// the active exception when with_trace) and answered 500 {"success": false, "error": text}.
template <class F>
http::Response reply_or_500(const Logger& log, std::string_view message, F&& fn, bool with_trace = false) {
  try {
    return fn();
  } catch (const std::exception& e) {
    const std::string text = std::string(message) + "%s";
    with_trace ? log.exception(text, e.what()) : log.error(text, e.what());
    return http::json_failure(e.what(), 500);
  }
}

}  // namespace qv::gateway
