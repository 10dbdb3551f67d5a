/*
 * Runs the two flows that mail a fresh token: confirming a new address and resending a
 * registration letter. Both create the token, hand over the letter and only then void the earlier
 * tokens, sparing the new one by its row id, so a failed send leaves older links usable. The steps
 * share no transaction. request_change() therefore undoes its own write of `pending_email` when a
 * later step throws.
 */
#include "identity/change_email_use_case.hpp"

#include "db/orm_session.hpp"
#include "identity/account_addresses.hpp"
#include "identity/email_token_repository.hpp"
#include "identity/public_account_letters.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/unicode_text.hpp"
#include "identity/user_service.hpp"

namespace qv::identity {

namespace {

PublicAuthError user_not_found() {
  return PublicAuthError(PublicAuthErrorCode::invalid_credentials, "User not found", 404);
}

}  // namespace

ChangeEmailUseCase::ChangeEmailUseCase(std::shared_ptr<PublicAccountLetters> letters,
                                       std::shared_ptr<EmailTokenRepository> tokens,
                                       std::shared_ptr<db::OrmEngine> engine)
    : letters_(std::move(letters)), tokens_(std::move(tokens)), engine_(std::move(engine)) {}

Json ChangeEmailUseCase::request_change(int64_t user_id, const std::string& new_email) const {
  // The trimmed lower-case form is used for the check, the row, the token and the letter alike.
  // Text of blanks only becomes empty and gives the 422.
  const std::string email = lower_case(trim_space(new_email));
  if (email.empty())
    throw PublicAuthError(PublicAuthErrorCode::password_policy_violation, "Email is required", 422);
  {
    db::Session s = db::session_on(engine_);
    if (address_taken(s, email, user_id, /*pending_too=*/true))
      throw PublicAuthError(PublicAuthErrorCode::email_already_exists, "Email already in use", 409);
  }
  // Read before the update below, so user->pending_email still holds the former value that the
  // catch block puts back.
  auto user = UserService(engine_).get_user_by_id(user_id);
  if (!user) throw user_not_found();
  // Tested before the update, so without a letter service `pending_email` keeps its former value.
  if (!letters_) throw mail_unavailable();
  db::execute_once(engine_, "UPDATE users SET pending_email = :email WHERE id = :id",
                   Json{{"email", email}, {"id", user_id}});
  CreatedEmailToken token;
  try {
    token = tokens_->create_token(user_id, EmailTokenPurpose::verify_email_change, email);
    // A hand-built recipient directs the letter to the new address, not the current one. Only
    // these four fields are set; a letter that needs another one must have it filled in here.
    db::models::User recipient;
    recipient.id = user_id;
    recipient.username = user->username;
    recipient.email = email;
    recipient.pending_email = email;
    letters_->send_email_change_confirm(recipient, token.raw_token, token.row.id, email);
  } catch (...) {
    // No letter went out: the change asked for before stands as it was.
    db::execute_once(engine_, "UPDATE users SET pending_email = :before WHERE id = :id AND pending_email = :email",
                     Json{{"before", user->pending_email ? Json(*user->pending_email) : Json()},
                          {"email", email},
                          {"id", user_id}});
    throw;
  }
  // Only a letter that went out replaces the earlier ones.
  tokens_->invalidate_user_tokens(user_id, EmailTokenPurpose::verify_email_change, token.row.id);
  return Json{{"pending_email", email}, {"message", "Confirmation email sent"}};
}

ResendVerificationUseCase::ResendVerificationUseCase(std::shared_ptr<PublicAccountLetters> letters,
                                                     std::shared_ptr<EmailTokenRepository> tokens,
                                                     std::shared_ptr<db::OrmEngine> engine)
    : letters_(std::move(letters)), tokens_(std::move(tokens)), engine_(std::move(engine)) {}

Json ResendVerificationUseCase::execute(int64_t user_id) const {
  auto user = UserService(engine_).get_user_by_id(user_id);
  if (!user) throw user_not_found();
  // Answered before the letter service is looked at, so a verified user gets this reply even when
  // no mail can be sent.
  if (user->email_verified) return Json{{"sent", false}, {"message", "Email already verified"}};
  if (!letters_) throw mail_unavailable();
  auto token = tokens_->create_token(user_id, EmailTokenPurpose::verify_registration);
  letters_->send_verify_email(*user, token.raw_token, token.row.id, EmailTokenPurpose::verify_registration);
  // Only a letter that went out replaces the earlier ones.
  tokens_->invalidate_user_tokens(user_id, EmailTokenPurpose::verify_registration, token.row.id);
  return Json{{"sent", true}, {"message", "Verification email queued"}};
}

}  // namespace qv::identity
