/*
 * Adapts the mail notifier to the letter interface of the public accounts. The factory wraps the
 * settings repository as the source of the link address and gives it, with the gateway, to a
 * notifier; each letter call is then forwarded with its arguments unchanged, so failures are
 * whatever the notifier raises.
 */
#include "identity/public_account_letters.hpp"

#include "identity/auth_mail_notifier.hpp"
#include "identity/auth_settings_repository.hpp"

namespace qv::identity {

namespace {

class SettingsLinks : public ConfirmationLinkSettings {
 public:
  explicit SettingsLinks(std::shared_ptr<AuthSettingsRepository> settings) : settings_(std::move(settings)) {}
  // Asks the repository on each call and keeps no copy, so a changed address can take effect
  // without building the letters anew.
  std::string confirmation_base_url() override { return settings_->get_public_config().confirmation_base_url; }

 private:
  // Shared ownership: the repository lives at least as long as this link source.
  std::shared_ptr<AuthSettingsRepository> settings_;
};

class MailLetters : public PublicAccountLetters {
 public:
  MailLetters(std::shared_ptr<MailGateway> gateway, std::shared_ptr<AuthSettingsRepository> settings)
      : notifier_(std::move(gateway), std::make_shared<SettingsLinks>(std::move(settings))) {}
  void send_verify_email(const db::models::User& recipient, const std::string& raw_token, int64_t token_id,
                         EmailTokenPurpose purpose) override {
    notifier_.send_verify_email(recipient, raw_token, token_id, purpose);
  }
  void send_email_change_confirm(const db::models::User& recipient, const std::string& raw_token, int64_t token_id,
                                 const std::string& new_email) override {
    notifier_.send_email_change_confirm(recipient, raw_token, token_id, new_email);
  }

 private:
  AuthMailNotifier notifier_;
};

}  // namespace

std::shared_ptr<PublicAccountLetters> mail_account_letters(std::shared_ptr<MailGateway> gateway,
                                                           std::shared_ptr<AuthSettingsRepository> settings) {
  return std::make_shared<MailLetters>(std::move(gateway), std::move(settings));
}

}  // namespace qv::identity
