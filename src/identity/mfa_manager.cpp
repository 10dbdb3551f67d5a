/*
 * Creates secrets for time-based one-time codes and checks the codes, using liboath. A secret from
 * generate_secret goes to the user's authenticator through get_provisioning_uri; later verify_totp
 * recomputes the codes around the present moment with generate_totp and compares. The caller
 * stores the secret and passes it in each time.
 */
#include "identity/mfa_manager.hpp"

#include <liboath/oath.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "http/headers.hpp"
#include "identity/csrf.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"

namespace qv::identity {

namespace {

void ensure_oath() {
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next manager tries again.
  std::call_once(once, [] {
    if (oath_init() != OATH_OK) throw std::runtime_error("liboath: initialisation failed");
  });
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using OathBuffer = std::unique_ptr<char, FreeDeleter>;

}  // namespace

MFAManager::MFAManager(std::string issuer, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random)
    : issuer_(std::move(issuer)),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()) {
  ensure_oath();
}

std::string MFAManager::generate_secret() const {
  // 20 bytes are 160 bits, which make 32 Base32 characters with no padding.
  std::string raw = random_->bytes(20);
  char* out = nullptr;
  size_t len = 0;
  if (oath_base32_encode(raw.data(), raw.size(), &out, &len) != OATH_OK)
    throw std::runtime_error("liboath: base32 encoding failed");
  OathBuffer owned(out);
  return std::string(out, len);
}

std::string MFAManager::generate_totp(const std::string& secret, long long time_offset) const {
  const std::string text = ascii_upper(secret);
  char* key = nullptr;
  size_t key_len = 0;
  int rc = oath_base32_decode(text.data(), text.size(), &key, &key_len);
  // Takes ownership before the result is checked, so the buffer is freed on every way out.
  OathBuffer owned(key);
  if (rc != OATH_OK || key_len == 0) {
    // A key of no bytes would give codes anyone can compute: it opens nothing.
    log_.error("Ошибка при генерации TOTP: %s", rc != OATH_OK ? oath_strerror(rc) : "пустой секрет");
    return {};
  }
  auto now = static_cast<time_t>(std::floor(clock_->unix_seconds())) + static_cast<time_t>(time_offset);
  // One more place for the terminating zero.
  char code[DIGITS + 1] = {};
  rc = oath_totp_generate(key, key_len, now, STEP_SECONDS, 0, DIGITS, code);
  if (rc != OATH_OK) {
    log_.error("Ошибка при генерации TOTP: %s", oath_strerror(rc));
    return {};
  }
  return code;
}

bool MFAManager::verify_totp(const std::string& secret, const std::string& code, int window) const {
  if (code.size() != static_cast<std::size_t>(DIGITS)) return false;
  // A window of 1 tries the previous, current and next step, to allow for clocks that differ; 0
  // tries the current one alone, and a negative window accepts nothing.
  for (int step = -window; step <= window; ++step) {
    std::string expected = generate_totp(secret, static_cast<long long>(step) * STEP_SECONDS);
    // An empty string means that no code could be generated, so it must never count as a match.
    if (!expected.empty() && secrets_equal(expected, code)) return true;
  }
  return false;
}

std::string MFAManager::get_provisioning_uri(const std::string& username, const std::string& secret) const {
  // Names are encoded: a blank, '?', '&' or '#' in one would end the label or add parameters.
  const std::string issuer = http::url_encode(issuer_);
  // Digits and period come from the constants generate_totp uses; if they differed, the
  // authenticator would show codes that verify_totp refuses.
  return "otpauth://totp/" + issuer + ":" + http::percent_encode(username, "-._~@") + "?secret=" + secret +
         "&issuer=" + issuer + "&algorithm=SHA1&digits=" + std::to_string(DIGITS) +
         "&period=" + std::to_string(STEP_SECONDS);
}

}  // namespace qv::identity
