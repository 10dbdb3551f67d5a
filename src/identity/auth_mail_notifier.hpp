#pragma once
// The letters of public end-user accounts: the verification of a new account and the
// confirmation of a changed address, each with a link carrying a one-time token. The provider
// renders the named template; a return means it took the letter into its outbox, anything else
// raises PublicAuthError mail_unavailable (503). Blocks while the provider works.
#include <cstdint>
#include <memory>
#include <string>

#include "identity/mail_gateway.hpp"
#include "identity/public_auth_error.hpp"

namespace qv::db::models {
struct User;
}

namespace qv::identity {

// Where confirmation links point: the public-account setting `public.confirmation_base_url`,
// read for every letter (the public-account settings store implements it). May throw.
class ConfirmationLinkSettings {
 public:
  virtual ~ConfirmationLinkSettings() = default;
  virtual std::string confirmation_base_url() = 0;
};

// The confirmation link: the base trimmed and without trailing "/" (empty: the verification
// route on the local host), then "?" or "&", "token=" and the token form-encoded.
std::string confirmation_link(const std::string& base_url, const std::string& raw_token);

class AuthMailNotifier {
 public:
  // The validity the letters announce, in hours.
  static constexpr int DEFAULT_EXPIRES_HOURS = 24;

  // Without a gateway no letter can be sent; without settings the links use the default base.
  explicit AuthMailNotifier(std::shared_ptr<MailGateway> gateway = nullptr,
                            std::shared_ptr<ConfirmationLinkSettings> settings = nullptr);

  // To the user's `email` (verify_registration) or `pending_email`, else `email`
  // (verify_email_change). The idempotency key carries the token id, so a letter with a new
  // token is never taken for a repeat of the earlier one.
  void send_verify_email(const db::models::User& user, const std::string& raw_token, int64_t token_id,
                         EmailTokenPurpose purpose = EmailTokenPurpose::verify_registration);
  // To the new address.
  void send_email_change_confirm(const db::models::User& user, const std::string& raw_token, int64_t token_id,
                                 const std::string& new_email);

 private:
  void deliver(MailMessage message, EmailTokenPurpose purpose);
  std::string link(const std::string& raw_token);

  std::shared_ptr<MailGateway> gateway_;
  std::shared_ptr<ConfirmationLinkSettings> settings_;
};

}  // namespace qv::identity
