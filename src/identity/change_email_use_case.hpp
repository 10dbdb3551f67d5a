#pragma once
// Starting an address change: the new address becomes the user's pending address and a
// confirmation letter with a fresh token goes to it (older change tokens are voided). The
// current address stays in force until the token is redeemed. Blocking: worker pool only.
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/json.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

class EmailTokenRepository;
class PublicAccountLetters;

class ChangeEmailUseCase {
 public:
  // letters may be null: every change then answers 503 (the pending address stays set).
  ChangeEmailUseCase(std::shared_ptr<PublicAccountLetters> letters, std::shared_ptr<EmailTokenRepository> tokens,
                     std::shared_ptr<db::OrmEngine> engine = nullptr);

  // {pending_email, message "Confirmation email sent"}; throws PublicAuthError: 422 for an empty
  // address, 409 email_already_exists, 404 user gone, 503 mail_unavailable.
  Json request_change(int64_t user_id, const std::string& new_email) const;

 private:
  std::shared_ptr<PublicAccountLetters> letters_;
  std::shared_ptr<EmailTokenRepository> tokens_;
  std::shared_ptr<db::OrmEngine> engine_;
};

// Sending the verification letter of a new account again (for the administrator): voids the
// user's earlier verification tokens and sends one with a new token.
class ResendVerificationUseCase {
 public:
  ResendVerificationUseCase(std::shared_ptr<PublicAccountLetters> letters, std::shared_ptr<EmailTokenRepository> tokens,
                            std::shared_ptr<db::OrmEngine> engine = nullptr);

  // {sent, message}: false with "Email already verified" for a verified user; throws
  // PublicAuthError 404 for an unknown user, 503 when the letter cannot be handed over.
  Json execute(int64_t user_id) const;

 private:
  std::shared_ptr<PublicAccountLetters> letters_;
  std::shared_ptr<EmailTokenRepository> tokens_;
  std::shared_ptr<db::OrmEngine> engine_;
};

}  // namespace qv::identity
