#pragma once
// The error of the public end-user accounts: a stable code that clients see as `error.code`,
// an English message, the HTTP status and, for locks and limits, the seconds to wait.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::identity {

enum class PublicAuthErrorCode {
  invalid_credentials,
  email_not_verified,
  account_locked,
  ip_locked,
  public_api_blocked,
  registration_disabled,
  weak_password,
  email_already_exists,
  username_already_exists,
  token_invalid,
  token_expired,
  mfa_required,
  mfa_invalid,
  rate_limited,
  consent_required,
  registration_rejected,
  password_policy_violation,
  ip_temporarily_blocked,
  mail_unavailable,
  invalid_request,
};

std::string_view to_text(PublicAuthErrorCode code);
std::optional<PublicAuthErrorCode> public_auth_error_code_from_text(std::string_view text);

class PublicAuthError : public std::runtime_error {
 public:
  PublicAuthError(PublicAuthErrorCode code, const std::string& message, int status_code = 400,
                  std::optional<int64_t> retry_after = std::nullopt)
      : std::runtime_error(message), code_(code), status_code_(status_code), retry_after_(retry_after) {}

  PublicAuthErrorCode code() const { return code_; }
  std::string message() const { return what(); }
  int status_code() const { return status_code_; }
  const std::optional<int64_t>& retry_after() const { return retry_after_; }

 private:
  PublicAuthErrorCode code_;
  int status_code_;
  std::optional<int64_t> retry_after_;
};

// The refusal of every letter that cannot be handed over to the mail provider (503).
PublicAuthError mail_unavailable();

// What an e-mail token confirms: the address given at registration, or a new address.
enum class EmailTokenPurpose { verify_registration, verify_email_change };

std::string_view to_text(EmailTokenPurpose purpose);
std::optional<EmailTokenPurpose> email_token_purpose_from_text(std::string_view text);

}  // namespace qv::identity
