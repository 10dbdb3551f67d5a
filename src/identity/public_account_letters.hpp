#pragma once
// The letters the public accounts send: the verification of a new account and the confirmation
// of a new address, each carrying a one-time token. Implemented over the mail gateway; any
// failure to hand a letter over raises PublicAuthError mail_unavailable (503). Blocking.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "identity/public_auth_error.hpp"

namespace qv::db::models {
struct User;
}

namespace qv::identity {

class AuthSettingsRepository;
class MailGateway;

class PublicAccountLetters {
 public:
  virtual ~PublicAccountLetters() = default;
  // To the user's `email`; token_id tells letters with different tokens apart.
  virtual void send_verify_email(const db::models::User& recipient, const std::string& raw_token, int64_t token_id,
                                 EmailTokenPurpose purpose) = 0;
  // To the new address.
  virtual void send_email_change_confirm(const db::models::User& recipient, const std::string& raw_token,
                                         int64_t token_id, const std::string& new_email) = 0;
};

// Makes the letters over the mail gateway of the running application, with the links built from
// the given settings; null when no gateway can be had yet.
using PublicAccountLettersSource =
    std::function<std::shared_ptr<PublicAccountLetters>(std::shared_ptr<AuthSettingsRepository> settings)>;

// The letters over a mail gateway, their links on the settings' `confirmation_base_url` (read
// for every letter, configuration overrides included).
std::shared_ptr<PublicAccountLetters> mail_account_letters(std::shared_ptr<MailGateway> gateway,
                                                           std::shared_ptr<AuthSettingsRepository> settings);

}  // namespace qv::identity
