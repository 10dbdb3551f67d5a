/*
 * Wraps a handler from the inside out, so a request meets login first, then the optional version
 * wrapper, the error wrapper, the optional CSRF wrapper and last the admin check.
 */
#include "gateway/routes/route_guards.hpp"

#include "http/route_helpers.hpp"

namespace qv::gateway {

http::Handler guarded(const RouteGuards& g, GuardStack stack, http::Handler h) {
  http::Handler inner = [not_admin = g.not_admin, h = std::move(h)](http::RequestContext& ctx) {
    if (not_admin(ctx)) return http::json_failure("Недостаточно прав", 403);
    return h(ctx);
  };
  if (stack.csrf) inner = g.csrf_protect(std::move(inner));
  inner = g.handle_api_errors(std::move(inner));
  if (stack.versioned) inner = g.version_v1(std::move(inner));
  return g.login_required(std::move(inner));
}

}  // namespace qv::gateway
