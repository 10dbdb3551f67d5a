/*
 * Carries out sign-in, session upkeep, role checks and TOTP codes over the repository interfaces.
 * The entities' methods return changed copies, so a change lasts only once the copy is handed to
 * save. authenticate yields the user that create_session needs, and the token made there is what
 * validate_session and logout look the session up by. assign_role_to_user stores nothing and
 * leaves saving to its caller.
 */
#include "identity/unwired/identity_domain_services.hpp"

#include <chrono>
#include <stdexcept>

#include "identity/mfa_manager.hpp"
#include "identity/password_hash.hpp"
#include "kernel/clock.hpp"
#include "kernel/domain_exception.hpp"

namespace qv::identity::domain {

namespace {

// A stored text that is no bcrypt hash matches no password.
bool password_matches(const std::string& password, const std::string& hash) {
  try {
    // Only runtime_error is read as a mismatch; other exceptions pass through to the caller.
    return bcrypt_verify(password, hash);
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

// ---- AuthService ----

AuthService::AuthService(std::shared_ptr<UserRepository> users, std::shared_ptr<SessionRepository> sessions,
                         std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random,
                         std::shared_ptr<MFAManager> mfa)
    : users_(std::move(users)),
      sessions_(std::move(sessions)),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      mfa_(mfa ? std::move(mfa) : std::make_shared<MFAManager>("Quillvane", clock_)) {}

UtcTime AuthService::now() const { return utc_now(*clock_); }

std::optional<User> AuthService::authenticate(const std::string& username, const std::string& password,
                                              const std::optional<std::string>& mfa_code) {
  auto user = users_->get_by_username(username);
  if (!user) return std::nullopt;
  // One reading of the clock serves both the lock test and the failure record.
  const UtcTime t = now();
  // A locked account is refused before the password is looked at, and nothing is counted.
  if (user->is_account_locked(t)) return std::nullopt;
  if (!password_matches(password, user->password_hash)) {
    // With four recent failures stored, this one makes five, and the saved copy is locked until t
    // plus 1800 seconds.
    users_->save(user->record_failed_login(kMaxFailedAttempts, kLockoutSeconds, t));
    return std::nullopt;
  }
  if (user->mfa_enabled) {
    // An account with MFA on but no stored secret is refused, since there is nothing to check a
    // code against.
    if (!mfa_code || mfa_code->empty() || !user->mfa_secret) return std::nullopt;
    if (!mfa_->verify_totp(*user->mfa_secret, *mfa_code)) return std::nullopt;
  }
  // The count is reset only after the code has passed too, so a right password alone does not wipe
  // earlier failures.
  return users_->save(user->reset_failed_attempts());
}

Session AuthService::create_session(const User& user, std::optional<std::string> ip_address,
                                    std::optional<std::string> user_agent, std::optional<int64_t> timeout) {
  // A given timeout wins even when it is 0. Without one, a user whose session_timeout is 7200 gets
  // two hours.
  const int64_t lifetime = timeout.value_or(user.session_timeout.value_or(kDefaultSessionSeconds));
  const UtcTime t = now();
  // The entity id and the token are generated separately; lookups go by the token.
  Session s(EntityId::generate(*random_), user.id, random_->urlsafe_token(32), t);
  s.ip_address = std::move(ip_address);
  s.user_agent = std::move(user_agent);
  s.expires_at = t + std::chrono::seconds(lifetime);
  return sessions_->save(s);
}

std::optional<Session> AuthService::validate_session(const std::string& session_id) {
  auto s = sessions_->get_by_token(session_id);
  const UtcTime t = now();
  if (!s || !s->is_valid(t)) return std::nullopt;
  // Only last_activity moves. expires_at stays as it was, so use does not prolong a session.
  return sessions_->save(s->update_activity(t));
}

bool AuthService::logout(const std::string& session_id) {
  auto s = sessions_->get_by_token(session_id);
  if (!s) return false;
  // The session is saved as inactive, not deleted.
  sessions_->save(s->expire());
  return true;
}

// ---- RBACService ----

RBACService::RBACService(std::shared_ptr<RoleRepository> roles) : roles_(std::move(roles)) {}

User RBACService::assign_role_to_user(const User& user, const Role& role) const {
  User copy = user;
  copy.role = role;
  return copy;
}

void RBACService::validate_role(const Role& role) const {
  if (role.name.empty())
    throw BusinessRuleViolationError("role_name_required", "Role name cannot be empty");
  auto same_name = roles_->get_by_name(role.name);
  // Comparing ids lets a role that is already stored be validated again under its own name.
  if (same_name && same_name->id != role.id)
    throw BusinessRuleViolationError("duplicate_role", "Role with name '" + role.name + "' already exists",
                                     Json{{"role_name", role.name}});
}

// ---- MFAService ----

MFAService::MFAService(std::shared_ptr<MFAManager> mfa) : mfa_(std::move(mfa)) {}

std::string MFAService::generate_secret() const { return mfa_->generate_secret(); }

bool MFAService::verify_code(const std::string& secret, const std::string& code) const {
  return mfa_->verify_totp(secret, code);
}

std::string MFAService::get_provisioning_uri(const std::string& username, const std::string& secret) const {
  return mfa_->get_provisioning_uri(username, secret);
}

}  // namespace qv::identity::domain
