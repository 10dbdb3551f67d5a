/*
 * Issues the session's CSRF token and checks it: ensure_csrf_token() keeps it in the session and
 * validate_csrf_token() compares the request header with that entry, so a check can succeed only
 * once a token was issued.
 */
#include "identity/csrf.hpp"

#include <openssl/crypto.h>

#include "http/context.hpp"
#include "kernel/clock.hpp"

namespace qv::identity {

std::string ensure_csrf_token(http::Session& session) { return ensure_csrf_token(session, *RandomSource::secure()); }

std::string ensure_csrf_token(http::Session& session, RandomSource& random) {
  Json current = session.get(CSRF_SESSION_KEY);
  // An existing token is returned unchanged, so pages already open stay valid; a non-text or empty
  // value is replaced.
  if (current.is_string() && !current.get<std::string>().empty()) return current.get<std::string>();
  std::string token = random.urlsafe_token(32);
  session.set(CSRF_SESSION_KEY, token);
  return token;
}

bool secrets_equal(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so unequal lengths must leave
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::pair<bool, std::string> validate_csrf_token(http::RequestContext& ctx) {
  Json stored = ctx.session().get(CSRF_SESSION_KEY);
  if (!stored.is_string() || stored.get<std::string>().empty()) return {false, "CSRF token отсутствует в сессии"};
  std::string sent = ctx.request().header(CSRF_HEADER);
  if (sent.empty()) return {false, "Требуется заголовок X-CSRF-Token"};
  if (!secrets_equal(sent, stored.get<std::string>())) return {false, "Неверный CSRF token"};
  return {true, ""};
}

}  // namespace qv::identity
