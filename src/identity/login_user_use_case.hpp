#pragma once
// The public login: address lock, account, its lock and public-access block, password, TOTP
// code and e-mail verification, in this order, then a JWT pair of audience "public". Every
// attempt that reaches the attempt log becomes a `login_history` row of source "public".
// Blocking (database, bcrypt): worker pool only.
#include <memory>
#include <string>

#include "identity/public_auth_records.hpp"

namespace qv::identity {

class AuthService;
class AuthSettingsRepository;
class JWTAuthManager;
class LockoutService;
class MFAManager;

class LoginUserUseCase {
 public:
  // jwt may be null (logins then end in 503); auth: the user store and attempt-log writer.
  LoginUserUseCase(std::shared_ptr<JWTAuthManager> jwt, std::shared_ptr<AuthSettingsRepository> settings,
                   std::shared_ptr<LockoutService> lockout, std::shared_ptr<MFAManager> mfa,
                   std::shared_ptr<AuthService> auth);

  // Throws PublicAuthError for every refusal.
  LoginResponse execute(const LoginRequest& request, const std::string& client_ip,
                        const std::string& user_agent) const;

 private:
  struct Attempt;
  void find_account(Attempt& a) const;
  void check_account(Attempt& a) const;
  void check_password(Attempt& a) const;
  void check_mfa_code(Attempt& a) const;
  void check_verified(Attempt& a) const;
  LoginResponse succeed(Attempt& a) const;
  void log_attempt(const Attempt& a, bool success, const char* reason) const;
  void count_failure(const Attempt& a) const;

  std::shared_ptr<JWTAuthManager> jwt_;
  std::shared_ptr<AuthSettingsRepository> settings_;
  std::shared_ptr<LockoutService> lockout_;
  std::shared_ptr<MFAManager> mfa_;
  std::shared_ptr<AuthService> auth_;
};

}  // namespace qv::identity
