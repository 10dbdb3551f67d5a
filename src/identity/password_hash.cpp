/*
 * Hashes passwords with bcrypt and checks them through one libcrypt call, crypt_rn. Hashing makes
 * a fresh salt first; checking passes the stored hash as the salt argument, because a bcrypt
 * string carries its own cost and salt. In both directions a null result or one starting with '*'
 * means failure and throws.
 */
#include "identity/password_hash.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>

namespace qv::identity {

std::string bcrypt_hash(std::string_view password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
    throw std::runtime_error("bcrypt: не удалось создать соль");
  // The work area takes tens of kilobytes, so it goes on the heap; make_unique also zeroes it, as
  // crypt_rn expects before first use.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (!h || h[0] == '*') throw std::runtime_error("bcrypt: не удалось вычислить хеш пароля");
  return h;
}

bool bcrypt_verify(std::string_view password, const std::string& hash) {
  // libcrypt would also check other schemes (a two-letter DES salt, say): only bcrypt is ours.
  if (hash.size() != 60 || hash.rfind("$2", 0) != 0)
    throw std::runtime_error("bcrypt: сохранённый хеш пароля не читается");
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  if (!h || h[0] == '*') throw std::runtime_error("bcrypt: сохранённый хеш пароля не читается");
  std::size_t n = std::strlen(h);
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

void bcrypt_verify_unknown_user(std::string_view password) {
  // Built once, even when several threads arrive together; later calls reuse it.
  static const std::string hash = bcrypt_hash("no account has this password");
  (void)bcrypt_verify(password, hash);
}

}  // namespace qv::identity
