/*
 * Translates error codes and e-mail token purposes to text and back by position, the enum value
 * being the index into a table. The way back is a linear search for an exact match, case included,
 * and gives nullopt for unknown text.
 */
#include "identity/public_auth_error.hpp"

#include <array>

namespace qv::identity {

namespace {

// The order must follow the enum: token_expired has value 10 and reads entry 10. Two swapped names
// would still compile and send clients the wrong code.
constexpr std::array<std::string_view, 20> kCodes = {
    "invalid_credentials",   "email_not_verified",      "account_locked",
    "ip_locked",             "public_api_blocked",      "registration_disabled",
    "weak_password",         "email_already_exists",    "username_already_exists",
    "token_invalid",         "token_expired",           "mfa_required",
    "mfa_invalid",           "rate_limited",            "consent_required",
    "registration_rejected", "password_policy_violation", "ip_temporarily_blocked",
    "mail_unavailable",      "invalid_request",
};
// Value 19 plus 1 must equal the 20 entries, so a new code goes before invalid_request.
static_assert(static_cast<std::size_t>(PublicAuthErrorCode::invalid_request) + 1 == kCodes.size());

constexpr std::array<std::string_view, 2> kPurposes = {"verify_registration", "verify_email_change"};

}  // namespace

std::string_view to_text(PublicAuthErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

std::optional<PublicAuthErrorCode> public_auth_error_code_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == text) return static_cast<PublicAuthErrorCode>(i);
  return std::nullopt;
}

PublicAuthError mail_unavailable() {
  return PublicAuthError(PublicAuthErrorCode::mail_unavailable, "Mail service unavailable", 503);
}

std::string_view to_text(EmailTokenPurpose purpose) { return kPurposes[static_cast<std::size_t>(purpose)]; }

std::optional<EmailTokenPurpose> email_token_purpose_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kPurposes.size(); ++i)
    if (kPurposes[i] == text) return static_cast<EmailTokenPurpose>(i);
  return std::nullopt;
}

}  // namespace qv::identity
