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

class AuthService;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The value of key in the request's session, or def.
  virtual Json get(http::RequestContext& ctx, std::string_view key, const Json& def = nullptr) = 0;
  // Signs the request's browser out: the session is emptied (the cookie is dropped with the reply).
  virtual void clear(http::RequestContext& ctx) = 0;
};

class SessionCookieStore : public SessionStore {
 public:
  // With the auth service, clearing also ends the session's `sessions` row (a copied cookie
  // dies with it).
  explicit SessionCookieStore(std::shared_ptr<AuthService> auth = nullptr) : auth_(std::move(auth)) {}
  Json get(http::RequestContext& ctx, std::string_view key, const Json& def = nullptr) override;
  void clear(http::RequestContext& ctx) override;

 private:
  std::shared_ptr<AuthService> auth_;
};

std::shared_ptr<SessionStore> get_session_cookie_store(std::shared_ptr<AuthService> auth = nullptr);

}  // namespace qv::identity
