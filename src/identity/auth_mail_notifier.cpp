/*
 * Builds the confirmation letters of public accounts and hands them to the mail gateway. Each send
 * method first makes sure there is a gateway, then picks the recipient and template, builds the
 * link from the current setting and the raw token, and passes the message to one shared delivery
 * step. That step turns a refusal by the gateway into the same error as a missing gateway.
 */
#include "identity/auth_mail_notifier.hpp"

#include "db/models.hpp"
#include "identity/mail_checks.hpp"
#include "http/headers.hpp"

namespace qv::identity {

namespace {

constexpr const char* kDefaultBase = "https://localhost/api/v1/auth/email/verify";

// Form encoding: unreserved characters kept, blanks as "+", everything else percent-encoded.
std::string form_encode(const std::string& s) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    const auto blank = s.find(' ', from);
    // On the last piece `blank` is npos, and substr cuts the oversized count at the end of the
    // text. "a b" is handled as "a", "+", "b"; a text without blanks is encoded in one piece.
    out += http::percent_encode(std::string_view(s).substr(from, blank - from), "_.-~");
    if (blank == std::string::npos) return out;
    out += '+';
    from = blank + 1;
  }
}

}  // namespace

std::string confirmation_link(const std::string& base_url, const std::string& raw_token) {
  std::string base(strip_blanks(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Checked after trimming, so a setting of only blanks or slashes gets the default too.
  if (base.empty()) base = kDefaultBase;
  // A base "x/verify/" gives "x/verify?token=abc", while "x/verify?lang=en" already has a query
  // and gives "x/verify?lang=en&token=abc".
  return base + (base.find('?') != std::string::npos ? "&" : "?") + "token=" + form_encode(raw_token);
}

AuthMailNotifier::AuthMailNotifier(std::shared_ptr<MailGateway> gateway,
                                   std::shared_ptr<ConfirmationLinkSettings> settings)
    : gateway_(std::move(gateway)), settings_(std::move(settings)) {}

std::string AuthMailNotifier::link(const std::string& raw_token) {
  return confirmation_link(settings_ ? settings_->confirmation_base_url() : std::string(), raw_token);
}

// Needs a non-null gateway, which both callers check before they build the letter.
void AuthMailNotifier::deliver(MailMessage message, EmailTokenPurpose purpose) {
  const Json context{{"flow", "public_auth"}, {"purpose", to_text(purpose)}};
  const MailSendResult result = gateway_->enqueue(message, MailAbsencePolicy::fail_user, context);
  if (!result.success) throw mail_unavailable();
}

void AuthMailNotifier::send_verify_email(const db::models::User& user, const std::string& raw_token, int64_t token_id,
                                         EmailTokenPurpose purpose) {
  if (!gateway_) throw mail_unavailable();
  const bool change = purpose == EmailTokenPurpose::verify_email_change;
  // A change letter falls back to the account's current address when no pending one is stored;
  // `new_email` in the letter then names that same address.
  const std::string recipient = change && user.pending_email && !user.pending_email->empty() ? *user.pending_email
                                                                                            : user.email;
  MailMessage m;
  m.to = {recipient};
  m.template_name = change ? "system.auth.verify_email_change" : "system.auth.verify_email";
  m.variables = Json{{"username", user.username},
                     {"confirm_url", link(raw_token)},
                     {"expires_hours", std::to_string(DEFAULT_EXPIRES_HOURS)}};
  if (change) m.variables["new_email"] = recipient;
  // Built from user, purpose and token id: repeating a call for the same token gives the same key,
  // and a new token gives a new one.
  m.idempotency_key = "auth-verify-" + std::to_string(user.id) + "-" + std::string(to_text(purpose)) + "-" +
                      std::to_string(token_id);
  deliver(std::move(m), purpose);
}

// The recipient comes from the caller, not from the user's `pending_email`, so this does not
// depend on what the user object holds.
void AuthMailNotifier::send_email_change_confirm(const db::models::User& user, const std::string& raw_token,
                                                 int64_t token_id, const std::string& new_email) {
  if (!gateway_) throw mail_unavailable();
  MailMessage m;
  m.to = {new_email};
  m.template_name = "system.auth.verify_email_change";
  m.variables = Json{{"username", user.username},
                     {"confirm_url", link(raw_token)},
                     {"new_email", new_email},
                     {"expires_hours", std::to_string(DEFAULT_EXPIRES_HOURS)}};
  // User 7 and token 31 give "auth-email-change-7-31". The prefix differs from the other method's,
  // so the two kinds of letter do not share keys.
  m.idempotency_key = "auth-email-change-" + std::to_string(user.id) + "-" + std::to_string(token_id);
  deliver(std::move(m), EmailTokenPurpose::verify_email_change);
}

}  // namespace qv::identity
