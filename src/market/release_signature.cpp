/*
 * Checks that a release's signature was made with the private half of a configured key. Callers
 * collect the keys by certificate id, build the signed text from the release's fields and hand
 * both to the verifier, which loads the key and leaves the mathematics to OpenSSL. Bad base64, an
 * unreadable key, an unsupported key type and a mismatch all come out as plain false.
 */
#include "market/release_signature.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>

#include "kernel/ascii_text.hpp"
#include "kernel/base64.hpp"
#include "kernel/utf8.hpp"

namespace qv::market {

namespace {

// A key file is small; anything larger is not one.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;

std::string key_pem(std::string_view key) {
  if (key.find("-----BEGIN") != std::string_view::npos) return std::string(key);
  std::ifstream in{std::string(key), std::ios::binary};
  if (!in) return {};
  // One byte more than the limit is asked for, so a file of 65536 bytes is kept, while 65537 bytes
  // read mark it as too large and give "".
  std::string text(kMaxKeyBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.size() > kMaxKeyBytes ? std::string() : text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_public_key(const std::string& pem) {
  if (pem.empty()) return nullptr;
  // Reading consumes a BIO, so each attempt gets its own over the same bytes. The BIO does not
  // copy them, so pem must outlive it.
  auto bio_of = [&] {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  };
  {
    auto bio = bio_of();
    if (bio) {
      if (EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) return Pkey(k);
    }
  }
  auto bio = bio_of();
  if (!bio) return nullptr;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  // X509_get_pubkey hands out its own reference, so the key stays valid after the certificate is
  // freed.
  return cert ? Pkey(X509_get_pubkey(cert.get())) : nullptr;
}

}  // namespace

std::map<std::string, std::string> configured_signing_keys(const Json& updates_config) {
  std::map<std::string, std::string> out;
  if (!updates_config.is_object()) return out;
  auto collect = [&](const char* key) {
    auto it = updates_config.find(key);
    if (it == updates_config.end() || !it->is_object()) return;
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e.value().is_string() && !e.value().get_ref<const std::string&>().empty())
        out.emplace(e.key(), e.value().get<std::string>());
  };
  collect("trusted_signing_keys");
  // A fallback, not a merge: read only when the first setting gave no usable key.
  if (out.empty()) collect("signing_public_keys");
  return out;
}

std::string release_signed_text(std::string_view artifact_type, std::string_view artifact_id,
                                std::string_view target_version, std::string_view checksum_sha256,
                                bool allow_downgrade) {
  // Signer and verifier must build this text byte for byte alike. The checksum is lower-cased so
  // that "AB12" and "ab12" give the same text, and the last line has no newline.
  std::string text = "quillvane-release-v1\n";
  text.append(artifact_type).append("\n");
  text.append(artifact_id).append("\n");
  text.append(target_version).append("\n");
  text.append(ascii_lower(checksum_sha256)).append("\n");
  text.append(allow_downgrade ? "allow_downgrade=true" : "allow_downgrade=false");
  return text;
}

bool verify_release_signature(std::string_view public_key, std::string_view message,
                              std::string_view signature_base64) {
  // Wrapped base64 (as the openssl CLI writes it) reads the same as one line.
  std::string compact;
  for (char c : signature_base64)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  auto sig = base64_decode(compact);
  if (!sig || sig->empty()) return false;
  Pkey key = read_public_key(key_pem(strip_ascii_space(public_key)));
  if (!key) return false;
  const int id = EVP_PKEY_get_base_id(key.get());
  // Ed25519 does its own hashing and needs md left null; the other accepted types take SHA-256.
  const EVP_MD* md = nullptr;
  if (id == EVP_PKEY_EC || id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS)
    md = EVP_sha256();
  else if (id != EVP_PKEY_ED25519)
    return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
  // Errors can be negative, so only a result of exactly 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace qv::market
