/*
 * Reads and clears the session held by the request itself, so the store keeps no request state;
 * with an auth service, clearing goes through the admin sign-out instead.
 */
#include "identity/session_cookie_store.hpp"

#include "http/context.hpp"
#include "identity/admin_session.hpp"

namespace qv::identity {

Json SessionCookieStore::get(http::RequestContext& ctx, std::string_view key, const Json& def) {
  return ctx.session().get(key, def);
}

void SessionCookieStore::clear(http::RequestContext& ctx) {
  if (auth_) {
    clear_admin_session(ctx, *auth_);
  } else {
    ctx.session().clear();
  }
}

std::shared_ptr<SessionStore> get_session_cookie_store(std::shared_ptr<AuthService> auth) {
  return std::make_shared<SessionCookieStore>(std::move(auth));
}

}  // namespace qv::identity
