/*
 * Takes a public login through a chain of checks and ends it in a token pair. execute builds one
 * Attempt and hands it from step to step; find_account fills in its user, and the later steps
 * dereference that user without a test, so it has to run before them. A step returns to let the
 * login go on and throws PublicAuthError to end it. Unknown names, wrong passwords and wrong codes
 * are counted through the lockout service and logged before the throw.
 */
#include "identity/login_user_use_case.hpp"

#include "identity/auth_service.hpp"
#include "identity/auth_settings_repository.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/lockout_service.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/password_hash.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/unicode_text.hpp"

namespace qv::identity {

namespace {

constexpr const char* kInvalidCredentials = "invalid_credentials";

// Shared by find_account and check_password: an unknown name and a wrong password give the same
// code, text and status, so the answer does not tell which names exist.
PublicAuthError bad_credentials() {
  return PublicAuthError(PublicAuthErrorCode::invalid_credentials, "Invalid username or password", 401);
}

}  // namespace

// The references point at the arguments of execute, so an Attempt must not outlive that call.
// username is the trimmed name, used for both the lookup and the log.
struct LoginUserUseCase::Attempt {
  const LoginRequest& request;
  const std::string& ip;
  const std::string& user_agent;
  std::string username;
  std::optional<db::models::User> user;
};

LoginUserUseCase::LoginUserUseCase(std::shared_ptr<JWTAuthManager> jwt, std::shared_ptr<AuthSettingsRepository> settings,
                                   std::shared_ptr<LockoutService> lockout, std::shared_ptr<MFAManager> mfa,
                                   std::shared_ptr<AuthService> auth)
    : jwt_(std::move(jwt)),
      settings_(std::move(settings)),
      lockout_(std::move(lockout)),
      mfa_(std::move(mfa)),
      auth_(std::move(auth)) {}

LoginResponse LoginUserUseCase::execute(const LoginRequest& request, const std::string& client_ip,
                                        const std::string& user_agent) const {
  Attempt a{request, client_ip, user_agent, trim_space(request.username), std::nullopt};
  // Comes before the account lookup, so a locked address causes no user query and no bcrypt work.
  lockout_->check_ip_lockout(a.ip);
  find_account(a);
  check_account(a);
  check_password(a);
  check_mfa_code(a);
  check_verified(a);
  return succeed(a);
}

void LoginUserUseCase::find_account(Attempt& a) const {
  a.user = auth_->user_service().get_user_by_username(a.username);
  if (a.user) return;
  bcrypt_verify_unknown_user(a.request.password);
  // With no account there is no account count to raise; only the address is charged.
  lockout_->record_ip_failure(a.ip);
  log_attempt(a, false, kInvalidCredentials);
  throw bad_credentials();
}

// An expired lock ends here; a running lock and a public-access block refuse without counting.
void LoginUserUseCase::check_account(Attempt& a) const {
  // Must precede the lock check: it also clears the expired lock in the record, which
  // check_account_lock reads next.
  lockout_->unlock_expired_account(*a.user);
  lockout_->check_account_lock(*a.user);
  if (a.user->public_api_blocked)
    throw PublicAuthError(PublicAuthErrorCode::public_api_blocked, "Public API access denied", 403);
  if (a.user->role && a.user->role->public_api_blocked)
    throw PublicAuthError(PublicAuthErrorCode::public_api_blocked, "Public API access denied for role", 403);
}

void LoginUserUseCase::check_password(Attempt& a) const {
  if (bcrypt_verify(a.request.password, a.user->password)) return;
  count_failure(a);
  log_attempt(a, false, kInvalidCredentials);
  throw bad_credentials();
}

void LoginUserUseCase::check_mfa_code(Attempt& a) const {
  if (!a.user->mfa_enabled) return;
  // A missing code is logged but not counted as a failure, unlike a wrong one. This point is
  // reached only with the right password.
  if (!a.request.mfa_code || a.request.mfa_code->empty()) {
    log_attempt(a, false, "mfa_required");
    throw PublicAuthError(PublicAuthErrorCode::mfa_required, "MFA code required", 401);
  }
  if (mfa_->verify_totp(a.user->mfa_secret.value_or(""), *a.request.mfa_code)) return;
  count_failure(a);
  log_attempt(a, false, "mfa_invalid");
  throw PublicAuthError(PublicAuthErrorCode::mfa_invalid, "Invalid MFA code", 401);
}

void LoginUserUseCase::check_verified(Attempt& a) const {
  // The settings are read only for an unverified account; a verified one returns on the first
  // operand.
  if (a.user->email_verified || !settings_->get_public_config().require_email_verification) return;
  log_attempt(a, false, "email_not_verified");
  throw PublicAuthError(PublicAuthErrorCode::email_not_verified, "Email not verified", 403);
}

LoginResponse LoginUserUseCase::succeed(Attempt& a) const {
  const db::models::User& u = *a.user;
  // Runs only after all checks have passed, so a right password followed by a wrong code leaves
  // the account's count standing. The address count is not reset here.
  lockout_->reset_login_failures(u.id);
  log_attempt(a, true, nullptr);
  if (!jwt_) throw PublicAuthError(PublicAuthErrorCode::invalid_credentials, "JWT manager unavailable", 503);
  Json pair = jwt_->generate_token_pair(u.id, u.username, u.is_admin, u.get_role_type(),
                                        RBACManager::get_user_permissions(u), AUD_PUBLIC);
  LoginResponse r;
  r.access_token = pair.value("access_token", std::string());
  r.refresh_token = pair.value("refresh_token", std::string());
  r.token_type = "Bearer";
  r.expires_in = pair.value("expires_in", int64_t{3600});
  return r;
}

// One wrong password or code is charged twice, to the account and to the address, so either can
// reach its own limit first.
void LoginUserUseCase::count_failure(const Attempt& a) const {
  lockout_->record_login_failure(*a.user);
  lockout_->record_ip_failure(a.ip);
}

void LoginUserUseCase::log_attempt(const Attempt& a, bool success, const char* reason) const {
  LoginRecord rec;
  if (a.user) rec.user_id = a.user->id;
  rec.username = a.username;
  rec.ip_address = a.ip;
  rec.user_agent = a.user_agent;
  rec.success = success;
  // A successful login passes a null reason, which must not be assigned as text.
  if (reason) rec.failure_reason = reason;
  rec.source = "public";
  auth_->record_login(rec);
}

}  // namespace qv::identity
