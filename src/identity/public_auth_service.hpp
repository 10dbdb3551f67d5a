#pragma once
// The one object through which the public authentication API reaches its use cases: one
// settings store over the configuration, the JWT manager shared with the admin side, one token
// store and, once wired, the letters over the mail gateway. Wiring happens once, on the first
// public request, when the web host can reach the application's capabilities; it replaces every
// use case in one step. Calls run concurrently on the worker pool and block.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "identity/public_account_letters.hpp"
#include "identity/public_auth_records.hpp"
#include "kernel/json.hpp"

namespace qv {
class Clock;
class RandomSource;
}
namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

class AuthService;
class AuthSettingsRepository;
class ChangeEmailUseCase;
class EmailTokenRepository;
class JWTAuthManager;
class LoginUserUseCase;
class LogoutRefreshUseCase;
class MFAManager;
class ProfileUseCase;
class PublicMfaUseCase;
class RegisterUserUseCase;
class ResendVerificationUseCase;
class VerifyEmailUseCase;

struct PublicAuthServiceDeps {
  Json config = Json::object();            // the whole configuration
  std::shared_ptr<JWTAuthManager> jwt;     // null: one from `unified_auth.jwt`
  std::shared_ptr<AuthService> auth;       // the user store and attempt log; null: a new one
  std::shared_ptr<MFAManager> mfa;         // null: a new one
  std::shared_ptr<PublicAccountLetters> letters;  // given: wired from the start
  std::shared_ptr<db::OrmEngine> engine;   // null: the process-wide engine
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RandomSource> random;
};

class PublicAuthService {
 public:
  explicit PublicAuthService(PublicAuthServiceDeps deps = {});
  ~PublicAuthService();

  // Wires the letters once: nothing when wired; otherwise asks the source and, when it gives
  // letters, keeps them and rebuilds the use cases.
  void wire_mail_gateway(const PublicAccountLettersSource& source);
  bool mail_wired() const;

  Json register_user(const RegisterRequest& request) const;
  LoginResponse login(const LoginRequest& request, const std::string& client_ip, const std::string& user_agent) const;
  Json verify_email(const std::string& raw_token) const;
  PublicUserProfile get_profile(int64_t user_id) const;
  PublicUserProfile update_profile(int64_t user_id, const ProfileUpdateRequest& request) const;
  void change_password(int64_t user_id, const PasswordChangeRequest& request) const;
  Json request_email_change(int64_t user_id, const ChangeEmailRequest& request) const;
  // The administrator's resend of the verification letter, through the same letters and links.
  Json resend_verification(int64_t user_id) const;
  TokenPairResponse refresh_tokens(const std::string& refresh_token) const;
  void logout(const std::string& access_token, const std::optional<std::string>& refresh_token) const;
  Json mfa_setup(int64_t user_id) const;
  void mfa_enable(int64_t user_id, const std::string& secret, const std::string& code) const;
  void mfa_disable(int64_t user_id, const std::string& current_password, const std::string& code) const;

  const std::shared_ptr<AuthSettingsRepository>& settings() const { return settings_; }
  const std::shared_ptr<JWTAuthManager>& jwt_manager() const { return jwt_; }
  const std::shared_ptr<EmailTokenRepository>& tokens() const { return tokens_; }

 private:
  struct UseCases;
  std::shared_ptr<const UseCases> build(std::shared_ptr<PublicAccountLetters> letters) const;
  std::shared_ptr<const UseCases> cases() const;

  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<AuthSettingsRepository> settings_;
  std::shared_ptr<JWTAuthManager> jwt_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<MFAManager> mfa_;
  std::shared_ptr<EmailTokenRepository> tokens_;

  mutable std::mutex mu_;
  bool wired_ = false;
  std::shared_ptr<const UseCases> cases_;
};

}  // namespace qv::identity
