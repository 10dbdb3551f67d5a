#pragma once
// The request guards of the web host as the gateway's route builders take them (the guards,
// their stacking and the 500 reply live beside the framework, where areas above the gateway
// reach them too), and the admin route over a manager that may be missing.
#include <functional>
#include <memory>

#include "http/route_helpers.hpp"

namespace qv::gateway {

using RouteGuards = http::RouteGuards;
using http::GuardStack;
using http::guarded;
using http::reply_or_500;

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

}  // namespace qv::gateway
