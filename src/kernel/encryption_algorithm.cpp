/*
 * Converts the algorithm enum to and from text, and probes OpenSSL once for the primitives,
 * keeping the answer for later callers.
 */
#include "kernel/encryption_algorithm.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace qv {

std::string to_string(EncryptionAlgorithm algorithm) {
  return algorithm == EncryptionAlgorithm::AES256 ? "AES256" : "FERNET";
}

std::optional<EncryptionAlgorithm> encryption_algorithm_from_text(std::string_view text) {
  if (text == "AES256") return EncryptionAlgorithm::AES256;
  if (text == "FERNET") return EncryptionAlgorithm::FERNET;
  return std::nullopt;
}

bool crypto_primitives_available() {
  // The first call runs the probe under the language's guard for local statics, so concurrent
  // callers wait for one result.
  static const bool available = [] {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_KDF* pbkdf2 = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    const bool ok = cipher && sha256 && hmac && pbkdf2;
    // OpenSSL's free functions accept null, so a failed fetch needs no check here.
    EVP_KDF_free(pbkdf2);
    EVP_MAC_free(hmac);
    EVP_MD_free(sha256);
    EVP_CIPHER_free(cipher);
    return ok;
  }();
  return available;
}

const bool CRYPTO_PRIMITIVES_AVAILABLE = crypto_primitives_available();

}  // namespace qv
