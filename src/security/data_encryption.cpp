/*
 * Builds and opens Fernet tokens, then wraps each in a second base64 layer, so a stored value is
 * standard base64 of URL-safe base64. The static pair fernet_encrypt and fernet_decrypt works on
 * one given key and keeps no state; the member functions add the key lookup, the clock and the
 * random source around it. The dictionary calls run field by field through the text calls under
 * the default key, so their values have the same form as single ones.
 */
#include "security/data_encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernel/base64.hpp"
#include "kernel/digest.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

namespace {

constexpr unsigned char kVersion = 0x80;
// The ciphertext starts at byte 25 and the tag takes the last 32 bytes. A five-byte text pads to
// one 16-byte block, so its token is 25 + 16 + 32 = 73 bytes before base64.
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kTag = 32;

// Frees the context on each way out of aes128_cbc, the throws included. p is null when the
// allocation failed, which the caller tests before use.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The signing and the encryption half of a Fernet key.
std::pair<std::string, std::string> split_key(const std::string& key) {
  // The order of the halves is fixed by the format: the first 16 bytes sign, the last 16 are the
  // AES-128 key. Swapping them would make existing tokens unreadable.
  auto raw = base64_decode(key, Base64Alphabet::url);
  if (!raw || raw->size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
  return {raw->substr(0, 16), raw->substr(16)};
}

std::string aes128_cbc(bool encrypt, const std::string& key, std::string_view iv, std::string_view in) {
  CipherCtx ctx;
  // Padding adds 1 to 16 bytes, so a 16-byte input grows to 32; one spare block is enough for both
  // directions.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  // The final call writes after the n1 bytes of the update. Decrypting the single block of a
  // five-byte text, the update holds the block back (n1 = 0) and the final call strips the padding
  // and writes 5 (n2 = 5).
  bool ok = ctx.p && EVP_CipherInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.p, o, &n1, i, static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.p, o + n1, &n2) == 1;
  if (!ok) {
    if (encrypt) throw std::runtime_error("AES-128-CBC failed");
    throw DecryptionError("Invalid token: bad padding");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string DataEncryption::fernet_encrypt(const std::string& key, std::string_view data, double now,
                                           RandomSource& random) {
  auto [signing, encryption] = split_key(key);
  // A fresh IV for each token: under one key a repeated IV would give equal texts equal
  // ciphertexts.
  std::string iv = random.bytes(16);
  std::string token(1, static_cast<char>(kVersion));
  const auto stamp = static_cast<std::uint64_t>(std::floor(now));
  // Big-endian, highest byte first: a stamp of 258 becomes six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((stamp >> shift) & 0xFF);
  token += iv;
  token += aes128_cbc(true, encryption, iv, data);
  // The tag is computed over everything gathered so far, version, stamp, IV and ciphertext, before
  // it is appended.
  token += hmac_sha256(signing, token);
  return base64_encode(token, Base64Alphabet::url);
}

std::string DataEncryption::fernet_decrypt(const std::string& key, std::string_view token) {
  auto [signing, encryption] = split_key(key);
  auto raw = base64_decode(token, Base64Alphabet::url);
  // Even an empty text has one padding block, so 73 bytes is the minimum. The size test must come
  // first: the subtraction after it is unsigned and would wrap, and the version byte is read from
  // the decoded data.
  if (!raw || raw->size() < kHeader + 16 + kTag || (raw->size() - kHeader - kTag) % 16 != 0 ||
      static_cast<unsigned char>((*raw)[0]) != kVersion)
    throw DecryptionError("Invalid token");
  const std::string_view body(raw->data(), raw->size() - kTag);
  const std::string expected = hmac_sha256(signing, body);
  // Compares in constant time, so the duration does not tell how many tag bytes matched. It runs
  // before decryption, so altered ciphertext never reaches the padding check.
  if (CRYPTO_memcmp(expected.data(), raw->data() + body.size(), kTag) != 0)
    throw DecryptionError("Invalid token: signature does not match");
  // The IV starts at 9, after the version byte and the eight stamp bytes.
  return aes128_cbc(false, encryption, body.substr(9, 16), body.substr(kHeader));
}

// keys_ is given the members clock_ and random_, not the parameters, which have been moved from by
// then. This relies on both being declared before keys_.
DataEncryption::DataEncryption(const Json& config, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random)
    : clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      keys_(json_member(config, "key_manager"), clock_, random_) {
  const Json& algorithm = json_member(config, "algorithm");
  if (!algorithm.is_null()) {
    auto parsed = algorithm.is_string() ? encryption_algorithm_from_text(algorithm.get<std::string>()) : std::nullopt;
    if (!parsed)
      throw std::invalid_argument("Неподдерживаемый алгоритм шифрования: " +
                                  (algorithm.is_string() ? algorithm.get<std::string>() : algorithm.dump()));
    algorithm_ = *parsed;
  }
  // The result is dropped; an error in getting the default key ends construction here instead of
  // surfacing at the first encryption.
  keys_.get_key("default");
}

std::string DataEncryption::encrypt(std::string_view data, const std::string& key_id) {
  return base64_encode(fernet_encrypt(keys_.get_key(key_id), data, clock_->unix_seconds(), *random_));
}

std::string DataEncryption::encrypt(std::span<const std::byte> data, const std::string& key_id) {
  return encrypt(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), key_id);
}

std::string DataEncryption::decrypt(std::string_view encrypted_data, const std::string& key_id) {
  try {
    auto token = base64_decode(encrypted_data);
    if (!token) throw DecryptionError("Invalid base64-encoded string");
    std::optional<std::string> plain;
    std::optional<std::string> first_failure;
    for (const auto& key : keys_.get_keys(key_id)) {
      try {
        plain = fernet_decrypt(key, *token);
        break;
      } catch (const std::exception& e) {
        // A damaged previous key in the file must not keep the others from being tried.
        if (!first_failure) first_failure = e.what();  // what the current key said
      }
    }
    if (!plain) throw DecryptionError(*first_failure);
    // Checked after the loop: a key whose tag matches ends the search, so text that is not UTF-8
    // does not send it on to older keys.
    if (!valid_utf8(*plain)) throw DecryptionError("the decrypted bytes are not UTF-8");
    return std::move(*plain);
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при расшифровке данных: ") + e.what());
    // A DecryptionError goes on unchanged; other errors, such as the invalid_argument of a
    // malformed key, are turned into one so callers catch a single type.
    if (dynamic_cast<const DecryptionError*>(&e)) throw;
    throw DecryptionError(e.what());
  }
}

namespace {

// Whether the field's value is chosen: without a list every non-empty text, with one each
// listed text.
bool chosen(const std::string& field, const Json& value, const std::optional<std::vector<std::string>>& fields) {
  if (!value.is_string()) return false;
  if (!fields) return !value.get_ref<const std::string&>().empty();
  return std::find(fields->begin(), fields->end(), field) != fields->end();
}

}  // namespace

Json DataEncryption::encrypt_dict(const Json& data, const std::optional<std::vector<std::string>>& fields) {
  // Works on a copy and on the top level only: nested objects and arrays are not texts, so they
  // stay as they are.
  Json out = data;
  if (!out.is_object()) return out;
  for (auto& [field, value] : out.items())
    if (chosen(field, value, fields)) value = encrypt(value.get_ref<const std::string&>());
  return out;
}

Json DataEncryption::decrypt_dict(const Json& data, const std::optional<std::vector<std::string>>& fields) {
  Json out = data;
  if (!out.is_object()) return out;
  for (auto& [field, value] : out.items()) {
    if (!chosen(field, value, fields)) continue;
    try {
      // The assignment happens only once decrypt has returned, which is why a failing field keeps
      // its old value. decrypt has logged the failure by then.
      value = decrypt(value.get_ref<const std::string&>());
    } catch (const std::exception&) {
      // left as it was
    }
  }
  return out;
}

}  // namespace qv::security
