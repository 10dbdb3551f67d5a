#pragma once
// The session-store contract of the authentication services and its adapter over the signed
// session cookie. The request is passed explicitly: request state never lives in globals.
#include <memory>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::http {
class RequestContext;
}

namespace qv::identity {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The value of key in the request's session, or def.
  virtual Json get(http::RequestContext& ctx, std::string_view key, const Json& def = nullptr) = 0;
  // Empties the request's session (the cookie is dropped with the reply).
  virtual void clear(http::RequestContext& ctx) = 0;
};

class SessionCookieStore : public SessionStore {
 public:
  Json get(http::RequestContext& ctx, std::string_view key, const Json& def = nullptr) override;
  void clear(http::RequestContext& ctx) override;
};

std::shared_ptr<SessionStore> get_session_cookie_store();

}  // namespace qv::identity
