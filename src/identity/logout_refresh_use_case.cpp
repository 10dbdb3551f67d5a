/*
 * Renews and revokes public tokens on top of the JWT manager. Both paths validate a token first
 * and then check its audience, so the manager renews or revokes only what passed both. They differ
 * on an invalid token: refresh throws 401, logout passes over it.
 */
#include "identity/logout_refresh_use_case.hpp"

#include "identity/jwt_auth_manager.hpp"
#include "identity/public_auth_error.hpp"

namespace qv::identity {

namespace {

// Built on first use and kept for the life of the process, so check_audience can hand out its
// address.
const Logger& audience_log() {
  static const Logger log("identity.public_tokens");
  return log;
}

// A token with an `aud` claim must be of the public audience; one without passes.
void check_audience(const Json& claims) {
  if (!claims.contains("aud")) return;
  if (resolve_token_audience(claims, &audience_log()) != AUD_PUBLIC)
    throw PublicAuthError(PublicAuthErrorCode::public_api_blocked, "Invalid token audience", 403);
}

}  // namespace

LogoutRefreshUseCase::LogoutRefreshUseCase(std::shared_ptr<JWTAuthManager> jwt) : jwt_(std::move(jwt)) {}

const JWTAuthManager& LogoutRefreshUseCase::manager() const {
  if (!jwt_) throw PublicAuthError(PublicAuthErrorCode::invalid_credentials, "JWT manager unavailable", 503);
  return *jwt_;
}

TokenPairResponse LogoutRefreshUseCase::refresh(const std::string& refresh_token) const {
  const JWTAuthManager& jwt = manager();
  TokenCheck check = jwt.validate_token(refresh_token);
  if (!check.valid || !check.payload)
    throw PublicAuthError(PublicAuthErrorCode::token_invalid, check.error.value_or("Invalid refresh token"), 401);
  const Json& claims = *check.payload;
  // A token without a type claim yields null here and is refused like an access token, which keeps
  // an access token from renewing itself.
  if (claims.value("type", Json()) != TokenType::REFRESH)
    throw PublicAuthError(PublicAuthErrorCode::token_invalid, "Invalid token type", 401);
  check_audience(claims);
  auto renewed = jwt.refresh_access_token(refresh_token);
  if (!renewed) throw PublicAuthError(PublicAuthErrorCode::token_invalid, "Invalid refresh token", 401);
  TokenPairResponse r;
  r.access_token = renewed->value("access_token", std::string());
  // The caller gets its own refresh token back unchanged; only the access token is new.
  r.refresh_token = refresh_token;
  r.expires_in = renewed->value("expires_in", int64_t{jwt.access_token_ttl()});
  return r;
}

// Dereferences jwt_ without a test, so the caller must have gone through manager() first. A
// foreign audience throws 403 instead of being passed over.
void LogoutRefreshUseCase::revoke_if_valid(const std::string& token) const {
  TokenCheck check = jwt_->validate_token(token);
  if (!check.valid || !check.payload) return;
  check_audience(*check.payload);
  jwt_->revoke_token(token);
}

void LogoutRefreshUseCase::logout(const std::string& access_token,
                                  const std::optional<std::string>& refresh_token) const {
  // Called only for its 503 when there is no JWT manager; the returned reference is not needed.
  manager();
  if (!access_token.empty()) revoke_if_valid(access_token);
  if (refresh_token && !refresh_token->empty()) revoke_if_valid(*refresh_token);
}

}  // namespace qv::identity
