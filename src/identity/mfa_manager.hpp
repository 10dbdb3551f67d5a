#pragma once
// Time-based one-time passwords (RFC 6238 over HMAC-SHA1, 6 digits, 30 s steps), the second
// login factor of every account. Holds only its issuer, clock and random source.
#include <memory>
#include <string>

#include "kernel/logger.hpp"

namespace qv {
class Clock;
class RandomSource;
}  // namespace qv

namespace qv::identity {

class MFAManager {
 public:
  static constexpr int DIGITS = 6;
  static constexpr int STEP_SECONDS = 30;

  explicit MFAManager(std::string issuer = "Quillvane", std::shared_ptr<Clock> clock = nullptr,
                      std::shared_ptr<RandomSource> random = nullptr);

  // 20 random bytes as upper-case base32 text (32 characters).
  std::string generate_secret() const;
  // The code for now moved by time_offset seconds; "" when the secret does not decode.
  std::string generate_totp(const std::string& secret, long long time_offset = 0) const;
  // Whether the code matches one of the steps from -window to +window, compared in constant
  // time. A code that is not exactly 6 characters long is refused before any work.
  bool verify_totp(const std::string& secret, const std::string& code, int window = 1) const;
  // otpauth://totp/<issuer>:<username>?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
  std::string get_provisioning_uri(const std::string& username, const std::string& secret) const;

  const std::string& issuer() const { return issuer_; }

 private:
  std::string issuer_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  Logger log_{"identity.mfa"};
};

}  // namespace qv::identity
