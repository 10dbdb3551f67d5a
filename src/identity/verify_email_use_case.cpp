/*
 * Turns a token from an e-mail into a verified address. The token is first looked up by hash and
 * checked without a lock; then a session locks the user's row, marks the token used, updates the
 * user and commits. Each refusal is an exception thrown before the commit.
 */
#include "identity/verify_email_use_case.hpp"

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/account_addresses.hpp"
#include "identity/email_token_repository.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/unicode_text.hpp"

namespace qv::identity {

namespace {

PublicAuthError invalid_token() {
  return PublicAuthError(PublicAuthErrorCode::token_invalid, "Invalid verification token", 400);
}

PublicAuthError already_used() {
  return PublicAuthError(PublicAuthErrorCode::token_invalid, "Verification token already used", 400);
}

Json verified(const char* message) { return Json{{"verified", true}, {"message", message}}; }

}  // namespace

VerifyEmailUseCase::VerifyEmailUseCase(std::shared_ptr<EmailTokenRepository> tokens)
    : tokens_(tokens ? std::move(tokens) : std::make_shared<EmailTokenRepository>()) {}

Json VerifyEmailUseCase::execute(const std::string& raw_token) const {
  const std::string raw = trim_space(raw_token);
  if (raw.empty()) throw invalid_token();
  auto token = tokens_->find_by_hash(hash_token(raw));
  if (!token) throw invalid_token();
  // Read before any lock is held, so this may be out of date by the time the user is written; the
  // result of mark_used below settles which of two concurrent requests wins.
  if (token->used_at) throw already_used();
  const UtcTime now = tokens_->now();
  // The comparison is strict: a token whose expiry equals now is still accepted.
  if (token->expires_at < now) throw PublicAuthError(PublicAuthErrorCode::token_expired, "Verification token expired", 410);
  const bool change = token->purpose == to_text(EmailTokenPurpose::verify_email_change);
  if (change && !token->new_email) throw invalid_token();

  const auto& engine = tokens_->engine();
  // An address change is checked and written under the lock that registration takes.
  std::optional<AccountAddressesLock> lock;
  // Taken before the session opens and, being declared first, released after the session is
  // destroyed, so the address check, the update and the commit all happen under it.
  if (change) lock.emplace(engine);
  db::Session s = db::session_on(engine);
  // FOR UPDATE makes other redemptions for this user wait, so the email_verified value read here
  // still holds when it is tested below.
  auto user = s.execute("SELECT id, email_verified FROM users WHERE id = :id FOR UPDATE", Json{{"id", token->user_id}});
  if (!user.first()) throw invalid_token();
  const Json at = db::sql_datetime(now);
  if (change) {
    if (address_taken(s, *token->new_email, token->user_id))
      throw PublicAuthError(PublicAuthErrorCode::email_already_exists, "Email already in use", 409);
    if (!tokens_->mark_used(s, token->id)) throw already_used();
    s.execute(
        "UPDATE users SET email = :email, pending_email = NULL, email_verified = TRUE, email_verified_at = :at "
        "WHERE id = :id",
        Json{{"email", *token->new_email}, {"at", at}, {"id", token->user_id}});
    s.commit();
    return verified("Email verified successfully");
  }
  if (!tokens_->mark_used(s, token->id)) throw already_used();
  if (db::row_bool(*user.first(), "email_verified")) {
    // The user needs no change, but the commit is still needed to keep the token's use.
    s.commit();
    return verified("Email already verified");
  }
  s.execute("UPDATE users SET email_verified = TRUE, email_verified_at = :at WHERE id = :id",
            Json{{"at", at}, {"id", token->user_id}});
  s.commit();
  return verified("Email verified successfully");
}

}  // namespace qv::identity
