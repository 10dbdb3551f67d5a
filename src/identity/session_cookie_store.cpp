#include "identity/session_cookie_store.hpp"

#include "http/context.hpp"

namespace qv::identity {

Json SessionCookieStore::get(http::RequestContext& ctx, std::string_view key, const Json& def) {
  return ctx.session().get(key, def);
}

void SessionCookieStore::clear(http::RequestContext& ctx) { ctx.session().clear(); }

std::shared_ptr<SessionStore> get_session_cookie_store() { return std::make_shared<SessionCookieStore>(); }

}  // namespace qv::identity
