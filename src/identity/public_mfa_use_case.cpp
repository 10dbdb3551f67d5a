/*
 * Carries a user's second factor from a proposed secret to a stored one and back to none. The
 * secret from setup goes to the client and has to come back in enable, which stores it only after
 * a code made from it has matched. Disable checks against the stored secret instead, so the client
 * sends just a password and a code.
 */
#include "identity/public_mfa_use_case.hpp"

#include "identity/mfa_manager.hpp"
#include "identity/password_hash.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/user_service.hpp"

namespace qv::identity {

namespace {

PublicAuthError invalid_code() { return PublicAuthError(PublicAuthErrorCode::mfa_invalid, "Invalid MFA code", 400); }

PublicAuthError user_not_found() {
  return PublicAuthError(PublicAuthErrorCode::invalid_credentials, "User not found", 404);
}

// Base32 (either case, '=' padding at the end) that fits the stored column.
bool storable_base32(const std::string& secret) {
  if (secret.size() > UserService::MFA_SECRET_COLUMN) return false;
  // Finds the last character that is not padding; an empty string or one of only '=' has none and
  // is refused. For "MZXW6===" the index is 4 and the loop checks five characters. In "AB=C" the
  // index is 3, so the '=' in the middle is checked and refused.
  std::size_t data = secret.find_last_not_of('=');
  if (data == std::string::npos) return false;
  for (std::size_t i = 0; i <= data; ++i) {
    const char c = secret[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace

PublicMfaUseCase::PublicMfaUseCase(std::shared_ptr<MFAManager> mfa, std::shared_ptr<db::OrmEngine> engine)
    : mfa_(mfa ? std::move(mfa) : std::make_shared<MFAManager>()), engine_(std::move(engine)) {}

Json PublicMfaUseCase::setup(int64_t user_id) const {
  auto user = UserService(engine_).get_user_by_id(user_id);
  if (!user) throw user_not_found();
  std::string secret = mfa_->generate_secret();
  std::string uri = mfa_->get_provisioning_uri(user->username, secret);
  return Json{{"secret", std::move(secret)}, {"provisioning_uri", std::move(uri)}};
}

void PublicMfaUseCase::enable(int64_t user_id, const std::string& secret, const std::string& code) const {
  if (secret.empty() || code.empty())
    throw PublicAuthError(PublicAuthErrorCode::mfa_invalid, "Secret and code are required", 400);
  // The form is checked first, so verify_totp does not see a secret that is too long or not
  // base32. Both failures give the same reply.
  if (!storable_base32(secret) || !mfa_->verify_totp(secret, code)) throw invalid_code();
  UserService(engine_).update_mfa(user_id, true, secret);
}

void PublicMfaUseCase::disable(int64_t user_id, const std::string& current_password, const std::string& code) const {
  UserService users(engine_);
  auto user = users.get_user_by_id(user_id);
  if (!user) throw user_not_found();
  // The password comes before the code, so a wrong password is reported whatever the code was.
  if (current_password.empty() || !bcrypt_verify(current_password, user->password))
    throw PublicAuthError(PublicAuthErrorCode::invalid_credentials, "Current password is incorrect", 400);
  // A user without a stored secret gets the same refusal as one with a wrong code; the test also
  // guards the dereference after it.
  if (!user->mfa_secret || !mfa_->verify_totp(*user->mfa_secret, code)) throw invalid_code();
  users.update_mfa(user_id, false, std::nullopt);
}

}  // namespace qv::identity
