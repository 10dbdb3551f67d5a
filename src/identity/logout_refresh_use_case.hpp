#pragma once
// Renewing the access token of a public refresh token (the refresh token is not rotated) and
// revoking tokens at logout. Tokens of audience "admin" are refused here.
#include <memory>
#include <optional>
#include <string>

#include "identity/public_auth_records.hpp"

namespace qv::identity {

class JWTAuthManager;

class LogoutRefreshUseCase {
 public:
  explicit LogoutRefreshUseCase(std::shared_ptr<JWTAuthManager> jwt);

  // Throws PublicAuthError: 503 without a JWT manager, 401 token_invalid, 403 for a foreign
  // audience.
  TokenPairResponse refresh(const std::string& refresh_token) const;
  // Revokes each given token that validates; tokens that do not are passed over.
  void logout(const std::string& access_token, const std::optional<std::string>& refresh_token) const;

 private:
  const JWTAuthManager& manager() const;
  void revoke_if_valid(const std::string& token) const;

  std::shared_ptr<JWTAuthManager> jwt_;
};

}  // namespace qv::identity
