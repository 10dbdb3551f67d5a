/*
 * Adapts the mail gateway to the NotificationMail interface used by the notification channels.
 * Configuration checks go to the identity functions, while each letter is copied into a gateway
 * message and queued, and the gateway's answer is copied back into a Result.
 */
#include "host/notification_mail.hpp"

#include "identity/email_channel_config.hpp"
#include "identity/mail_gateway.hpp"

namespace qv::host {
namespace {

class GatewayNotificationMail final : public monitoring::NotificationMail {
 public:
  explicit GatewayNotificationMail(std::shared_ptr<identity::MailGateway> gateway) : gateway_(std::move(gateway)) {}

  std::string readiness() override { return std::string(sdk::to_text(gateway_->is_ready())); }

  std::pair<bool, std::string> validate_channel_config(const Json& config) override {
    return identity::validate_email_channel_config(config);
  }

  Json normalize_channel_config(const Json& config) override { return identity::normalize_email_channel_config(config); }

  Result enqueue(const Letter& letter, const Json& context) override {
    identity::MailMessage m;
    m.to = letter.to;
    m.cc = letter.cc;
    m.subject = letter.subject;
    m.text = letter.text;
    m.template_name = letter.template_name;
    m.variables = letter.variables;
    m.idempotency_key = letter.idempotency_key;
    identity::MailSendResult r = gateway_->enqueue(m, identity::MailAbsencePolicy::skip_channel, context);
    // The optional code, message and job id become empty strings, so a caller cannot tell an
    // absent value from an empty one.
    return Result{r.success, r.skipped, r.code.value_or(""), r.message.value_or(""), r.job_id.value_or("")};
  }

 private:
  // Shared ownership: the gateway lives at least as long as this adapter.
  std::shared_ptr<identity::MailGateway> gateway_;
};

}  // namespace

std::shared_ptr<monitoring::NotificationMail> make_notification_mail(std::shared_ptr<identity::MailGateway> gateway) {
  return std::make_shared<GatewayNotificationMail>(std::move(gateway));
}

}  // namespace qv::host
