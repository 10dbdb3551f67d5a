#pragma once
// Redeeming an e-mail token: confirms the address of a new account, or switches the account to
// the new address of a change. The user's change and the token's use commit together, so one
// token confirms once. Blocking: worker pool only.
#include <memory>
#include <string>

#include "kernel/json.hpp"

namespace qv::identity {

class EmailTokenRepository;

class VerifyEmailUseCase {
 public:
  explicit VerifyEmailUseCase(std::shared_ptr<EmailTokenRepository> tokens);

  // {verified true, message}; throws PublicAuthError: 400 token_invalid (unknown, used, user
  // gone), 410 token_expired, 409 email_already_exists (the new address was taken meanwhile).
  Json execute(const std::string& raw_token) const;

 private:
  std::shared_ptr<EmailTokenRepository> tokens_;
};

}  // namespace qv::identity
