/*
 * Creates an account from a public registration request and, where the settings ask for it, sends
 * the letter that confirms the address. One Attempt passes by reference through the steps of
 * execute: check_password finds the role that insert_account stores, and insert_account fills in
 * the user id that send_verification needs, so the order of the calls is fixed. The account is
 * committed before the letter is tried, so a failed letter is undone by deleting the row in
 * roll_back.
 */
#include "identity/register_user_use_case.hpp"

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/account_addresses.hpp"
#include "identity/auth_settings_repository.hpp"
#include "identity/email_token_repository.hpp"
#include "identity/password_hash.hpp"
#include "identity/password_policy.hpp"
#include "identity/public_account_letters.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/unicode_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/time_util.hpp"

namespace qv::identity {

namespace {

// One answer for a taken name and a taken address, so the reply does not tell which of the two
// exists.
PublicAuthError rejected() {
  return PublicAuthError(PublicAuthErrorCode::registration_rejected, "Registration could not be completed", 409);
}

}  // namespace

std::optional<int64_t> existing_role_id(const std::shared_ptr<db::OrmEngine>& engine, const Json& default_role_id) {
  // Turned away before the number conversion, so true or false cannot pass for a role id.
  if (default_role_id.is_boolean()) return std::nullopt;
  auto id = json_whole_number(default_role_id);
  if (!id) return std::nullopt;
  // A role deleted since the setting was saved gives nothing here, so the new account gets a null
  // role_id instead of a dangling one.
  if (!db::execute_once(engine, "SELECT id FROM roles WHERE id = :id", Json{{"id", *id}}).first()) return std::nullopt;
  return id;
}

// What one registration knows so far. It holds the request by reference, so it must not outlive
// the execute call that made it.
struct RegisterUserUseCase::Attempt {
  const RegisterRequest& request;
  PublicSettings settings;
  std::optional<int64_t> role_id;
  std::string username;
  std::string email;
  UtcTime now;
  int64_t user_id = 0;
};

RegisterUserUseCase::RegisterUserUseCase(std::shared_ptr<AuthSettingsRepository> settings,
                                         std::shared_ptr<PublicAccountLetters> letters,
                                         std::shared_ptr<EmailTokenRepository> tokens,
                                         std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)),
      letters_(std::move(letters)),
      tokens_(std::move(tokens)),
      engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

Json RegisterUserUseCase::execute(const RegisterRequest& request) const {
  Attempt a{request, settings_->get_public_config(), std::nullopt, trim_space(request.username),
            lower_case(trim_space(request.email)), std::chrono::floor<std::chrono::seconds>(utc_now(*clock_))};
  check_allowed(a);
  check_password(a);
  insert_account(a);
  if (a.settings.require_email_verification) send_verification(a);
  return Json{{"user_id", a.user_id},
              {"username", a.username},
              {"email_verified", !a.settings.require_email_verification},
              {"message", "Registration successful"}};
}

void RegisterUserUseCase::check_allowed(Attempt& a) const {
  if (!a.settings.allow_public_registration)
    throw PublicAuthError(PublicAuthErrorCode::registration_disabled, "Public registration is disabled", 403);
  if (!a.request.consent_pd)
    throw PublicAuthError(PublicAuthErrorCode::consent_required, "Personal data consent is required", 422);
}

// The default role's policy; a role id naming no role gives the default policy and no role.
void RegisterUserUseCase::check_password(Attempt& a) const {
  a.role_id = existing_role_id(engine_, a.settings.default_role_id);
  db::Session s = db::session_on(engine_);
  const Json policy = password_policy::policy_of_role(s, a.role_id);
  if (!password_policy::validate(a.request.password, policy).valid)
    throw PublicAuthError(PublicAuthErrorCode::password_policy_violation, "Password does not meet policy requirements",
                          422);
}

// The duplicate check and the insert run under the accounts lock, so one address cannot be
// registered twice; the unique name column refuses what slips past anyway.
void RegisterUserUseCase::insert_account(Attempt& a) const {
  // bcrypt is slow by design; hashing before the lock is taken keeps other registrations from
  // waiting for it.
  const std::string hash = bcrypt_hash(a.request.password);
  const bool verified = !a.settings.require_email_verification;
  const Json now = db::sql_datetime(a.now);
  // Declared before the session and held past the commit, so the next holder's duplicate check can
  // see this row.
  AccountAddressesLock lock(engine_);
  db::Session s = db::session_on(engine_);
  if (s.execute("SELECT id FROM users WHERE username = :name LIMIT 1", Json{{"name", a.username}}).first() ||
      address_taken(s, a.email, std::nullopt))
    throw rejected();
  try {
    auto ins = s.execute(
        "INSERT INTO users (username, email, password, is_admin, role_id, email_verified, email_verified_at, "
        "consent_pd_at, consent_version, created_at) VALUES (:name, :email, :hash, FALSE, :role, :verified, "
        ":verified_at, :now, :consent_version, :now)",
        Json{{"name", a.username},
             {"email", a.email},
             {"hash", hash},
             {"role", a.role_id ? Json(*a.role_id) : Json()},
             {"verified", verified},
             {"verified_at", verified ? now : Json()},
             {"now", now},
             {"consent_version", a.request.consent_version ? Json(*a.request.consent_version) : Json()}});
    s.commit();
    a.user_id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
  } catch (const db::DbError& e) {
    // A name taken in spite of the check gets the same 409 as one found by it; other database
    // errors go up unchanged.
    if (db::is_duplicate_key_error(e.what())) throw rejected();
    throw;
  }
}

void RegisterUserUseCase::send_verification(Attempt& a) const {
  try {
    // Thrown inside the try on purpose: the account is already committed, so a missing mailer must
    // reach roll_back too.
    if (!letters_) throw mail_unavailable();
    auto token = tokens_->create_token(a.user_id, EmailTokenPurpose::verify_registration);
    db::models::User recipient;
    recipient.id = a.user_id;
    recipient.username = a.username;
    recipient.email = a.email;
    letters_->send_verify_email(recipient, token.raw_token, token.row.id, EmailTokenPurpose::verify_registration);
  } catch (const PublicAuthError&) {
    // A PublicAuthError keeps its own code and status; the handler below turns other failures into
    // mail_unavailable.
    roll_back(a.user_id);
    throw;
  } catch (const std::exception&) {
    roll_back(a.user_id);
    throw mail_unavailable();
  }
}

// Tokens and account go in one commit, which frees the name and the address for another try.
void RegisterUserUseCase::roll_back(int64_t user_id) const {
  db::Session s = db::session_on(engine_);
  s.execute("DELETE FROM auth_email_tokens WHERE user_id = :id", Json{{"id", user_id}});
  s.execute("DELETE FROM users WHERE id = :id", Json{{"id", user_id}});
  s.commit();
}

}  // namespace qv::identity
