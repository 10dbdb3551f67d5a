#pragma once
// The admin authentication API, blueprint `api_auth` under /api/v1/admin/auth: login history,
// TOTP setup / enable / disable, admin-audience tokens (issue, refresh, revoke) and token
// statistics.
#include <memory>

#include "http/blueprint.hpp"

namespace qv::identity {

class AuthService;
class MFAManager;
class UnifiedAuthManager;

struct AuthApiHost {
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<MFAManager> mfa;
  std::shared_ptr<UnifiedAuthManager> unified;  // the token routes answer 500 without it
};

void register_api_auth_routes(http::Blueprint& bp, AuthApiHost host);

}  // namespace qv::identity
