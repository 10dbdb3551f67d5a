/*
 * Holds the shared stores and managers of public sign-in and hands each public call to a use case
 * built over them. The constructor builds a first set of use cases, with or without letters;
 * wire_mail_gateway may later put a second set, built over the same stores, in its place. Each
 * call fetches the current set under the mutex and then runs outside it, so slow work in one
 * request does not hold up the others.
 */
#include "identity/public_auth_service.hpp"

#include "identity/auth_service.hpp"
#include "identity/auth_settings_repository.hpp"
#include "identity/change_email_use_case.hpp"
#include "identity/email_token_repository.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/lockout_service.hpp"
#include "identity/login_user_use_case.hpp"
#include "identity/logout_refresh_use_case.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/profile_use_case.hpp"
#include "identity/public_mfa_use_case.hpp"
#include "identity/register_user_use_case.hpp"
#include "identity/verify_email_use_case.hpp"
#include "kernel/clock.hpp"

namespace qv::identity {

// One complete set of use cases, published through a single shared pointer to const. A caller that
// fetches it gets the set from before the wiring or the one from after it, not a mixture.
struct PublicAuthService::UseCases {
  std::shared_ptr<RegisterUserUseCase> register_user;
  std::shared_ptr<LoginUserUseCase> login;
  std::shared_ptr<VerifyEmailUseCase> verify;
  std::shared_ptr<ProfileUseCase> profile;
  std::shared_ptr<ChangeEmailUseCase> change_email;
  std::shared_ptr<ResendVerificationUseCase> resend;
  std::shared_ptr<LogoutRefreshUseCase> tokens;
  std::shared_ptr<PublicMfaUseCase> mfa;
};

// Members are initialised in the order the class declares them, and the later ones depend on that:
// the settings store, the managers and the token store take engine_ and clock_, which must already
// be set. The configuration is not moved out of deps, because both the settings store and the
// default JWT manager read it.
PublicAuthService::PublicAuthService(PublicAuthServiceDeps deps)
    : engine_(std::move(deps.engine)),
      clock_(deps.clock ? std::move(deps.clock) : Clock::system()),
      settings_(std::make_shared<AuthSettingsRepository>(deps.config, engine_, clock_)),
      jwt_(deps.jwt ? std::move(deps.jwt)
                    : std::make_shared<JWTAuthManager>(json_member(json_member(deps.config, "unified_auth"), "jwt"),
                                                       clock_)),
      auth_(deps.auth ? std::move(deps.auth) : std::make_shared<AuthService>(clock_, engine_)),
      mfa_(deps.mfa ? std::move(deps.mfa) : std::make_shared<MFAManager>("Quillvane", clock_)),
      tokens_(std::make_shared<EmailTokenRepository>(engine_, clock_, std::move(deps.random))) {
  // Must come before the next line, which moves the letters out of deps; tested afterwards, the
  // pointer would be null and the service would count as unwired.
  wired_ = deps.letters != nullptr;
  cases_ = build(std::move(deps.letters));
}

PublicAuthService::~PublicAuthService() = default;

// Reads only members that stay fixed after construction and takes no lock, so it can run in the
// constructor and also under mu_ in wire_mail_gateway. Null letters are passed on as they are to
// the three use cases that take them.
std::shared_ptr<const PublicAuthService::UseCases> PublicAuthService::build(
    std::shared_ptr<PublicAccountLetters> letters) const {
  auto c = std::make_shared<UseCases>();
  c->register_user = std::make_shared<RegisterUserUseCase>(settings_, letters, tokens_, engine_, clock_);
  c->login = std::make_shared<LoginUserUseCase>(jwt_, settings_,
                                                std::make_shared<LockoutService>(settings_, engine_, clock_), mfa_,
                                                auth_);
  c->verify = std::make_shared<VerifyEmailUseCase>(tokens_);
  c->profile = std::make_shared<ProfileUseCase>(engine_);
  c->change_email = std::make_shared<ChangeEmailUseCase>(letters, tokens_, engine_);
  c->resend = std::make_shared<ResendVerificationUseCase>(letters, tokens_, engine_);
  c->tokens = std::make_shared<LogoutRefreshUseCase>(jwt_);
  c->mfa = std::make_shared<PublicMfaUseCase>(mfa_, engine_);
  return c;
}

// The lock is held while the source runs, so of several first requests arriving together one does
// the wiring and the rest wait, then find wired_ set. The source must not call back into this
// service's use cases or mail_wired, since mu_ is not recursive. When it gives no letters, wired_
// stays false and the next call asks again.
void PublicAuthService::wire_mail_gateway(const PublicAccountLettersSource& source) {
  std::lock_guard lock(mu_);
  if (wired_ || !source) return;
  auto letters = source(settings_);
  if (!letters) return;
  // Builds the whole new set before anything is replaced: if a constructor throws, the old set
  // stays in use and wired_ is still false, so a later call can retry.
  cases_ = build(std::move(letters));
  wired_ = true;
}

bool PublicAuthService::mail_wired() const {
  std::lock_guard lock(mu_);
  return wired_;
}

// Returns a copy of the pointer, not a reference. A call already running on the old set keeps it
// alive until it finishes, even if the wiring replaces cases_ meanwhile.
std::shared_ptr<const PublicAuthService::UseCases> PublicAuthService::cases() const {
  std::lock_guard lock(mu_);
  return cases_;
}

Json PublicAuthService::register_user(const RegisterRequest& request) const {
  return cases()->register_user->execute(request);
}

LoginResponse PublicAuthService::login(const LoginRequest& request, const std::string& client_ip,
                                       const std::string& user_agent) const {
  return cases()->login->execute(request, client_ip, user_agent);
}

Json PublicAuthService::verify_email(const std::string& raw_token) const { return cases()->verify->execute(raw_token); }

PublicUserProfile PublicAuthService::get_profile(int64_t user_id) const {
  return cases()->profile->get_profile(user_id);
}

PublicUserProfile PublicAuthService::update_profile(int64_t user_id, const ProfileUpdateRequest& request) const {
  return cases()->profile->update_profile(user_id, request);
}

void PublicAuthService::change_password(int64_t user_id, const PasswordChangeRequest& request) const {
  cases()->profile->change_password(user_id, request);
}

Json PublicAuthService::request_email_change(int64_t user_id, const ChangeEmailRequest& request) const {
  return cases()->change_email->request_change(user_id, request.email);
}

Json PublicAuthService::resend_verification(int64_t user_id) const { return cases()->resend->execute(user_id); }

TokenPairResponse PublicAuthService::refresh_tokens(const std::string& refresh_token) const {
  return cases()->tokens->refresh(refresh_token);
}

void PublicAuthService::logout(const std::string& access_token,
                               const std::optional<std::string>& refresh_token) const {
  cases()->tokens->logout(access_token, refresh_token);
}

Json PublicAuthService::mfa_setup(int64_t user_id) const { return cases()->mfa->setup(user_id); }

void PublicAuthService::mfa_enable(int64_t user_id, const std::string& secret, const std::string& code) const {
  cases()->mfa->enable(user_id, secret, code);
}

void PublicAuthService::mfa_disable(int64_t user_id, const std::string& current_password,
                                    const std::string& code) const {
  cases()->mfa->disable(user_id, current_password, code);
}

}  // namespace qv::identity
