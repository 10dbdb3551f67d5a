// The public-account error: its twenty codes as clients see them, and the token purposes.
#include <gtest/gtest.h>

#include "identity/public_auth_error.hpp"

namespace {

using namespace qv::identity;

TEST(PublicAuthError, CodesPurposesAndFields) {
  // The list follows the declaration order of PublicAuthErrorCode, because the loop turns an index
  // into a code by a plain cast: index 2 must be account_locked and index 18 mail_unavailable. An
  // enumerator inserted or moved in the enum without the same change here breaks the pairs from
  // that position on.
  const char* codes[] = {"invalid_credentials",   "email_not_verified",       "account_locked",
                         "ip_locked",             "public_api_blocked",       "registration_disabled",
                         "weak_password",         "email_already_exists",     "username_already_exists",
                         "token_invalid",         "token_expired",            "mfa_required",
                         "mfa_invalid",           "rate_limited",             "consent_required",
                         "registration_rejected", "password_policy_violation", "ip_temporarily_blocked",
                         "mail_unavailable",      "invalid_request"};
  for (int i = 0; i < 20; ++i) {
    const auto code = static_cast<PublicAuthErrorCode>(i);
    EXPECT_EQ(to_text(code), codes[i]);
    EXPECT_EQ(public_auth_error_code_from_text(codes[i]), code);
  }
  // Lookup is case-sensitive, and a text that matches no code gives nullopt instead of an
  // exception.
  EXPECT_EQ(public_auth_error_code_from_text("Mail_unavailable"), std::nullopt);

  EXPECT_EQ(to_text(EmailTokenPurpose::verify_registration), "verify_registration");
  EXPECT_EQ(email_token_purpose_from_text("verify_email_change"), EmailTokenPurpose::verify_email_change);
  EXPECT_EQ(email_token_purpose_from_text("other"), std::nullopt);

  // With two arguments the status falls back to 400 and there is no retry time, so a code that
  // needs another status must be given it explicitly, as the locked error below is with 423 and
  // 120.
  const PublicAuthError plain(PublicAuthErrorCode::weak_password, "Weak");
  EXPECT_EQ(plain.status_code(), 400);
  EXPECT_EQ(plain.retry_after(), std::nullopt);
  const PublicAuthError locked(PublicAuthErrorCode::account_locked, "Account locked", 423, 120);
  EXPECT_STREQ(locked.what(), "Account locked");
  EXPECT_EQ(locked.message(), "Account locked");
  EXPECT_EQ(locked.code(), PublicAuthErrorCode::account_locked);
  EXPECT_EQ(locked.status_code(), 423);
  EXPECT_EQ(locked.retry_after(), 120);
}

}  // namespace
