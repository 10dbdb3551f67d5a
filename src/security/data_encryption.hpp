#pragma once
// Encryption of text with managed keys: Fernet tokens (AES-128-CBC with an HMAC-SHA256 tag)
// wrapped in standard base64. Thread-safe.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/encryption_algorithm.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/encryption_key_manager.hpp"

namespace qv::security {

// A value that cannot be decrypted: not base64, a token that does not verify, not UTF-8.
class DecryptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataEncryption {
 public:
  // config: the `data_security.encryption_at_rest` map, or null. `algorithm` must be "FERNET"
  // (default) or "AES256" (std::invalid_argument otherwise); both encrypt with Fernet.
  explicit DataEncryption(const Json& config = nullptr, std::shared_ptr<Clock> clock = nullptr,
                          std::shared_ptr<RandomSource> random = nullptr);

  // Text (its UTF-8 bytes) or any bytes, under the current key of key_id.
  std::string encrypt(std::string_view data, const std::string& key_id = "default");
  std::string encrypt(std::span<const std::byte> data, const std::string& key_id = "default");
  // Tries the current key of key_id, then the keys rotations replaced. Logs "Ошибка при
  // расшифровке данных: <error>" and throws DecryptionError on any failure (the plaintext must
  // be UTF-8 text).
  std::string decrypt(std::string_view encrypted_data, const std::string& key_id = "default");

  // A copy of data with chosen text values encrypted under "default": without a field list
  // every non-empty text; with one, each listed field that holds a text (an empty one too).
  Json encrypt_dict(const Json& data, const std::optional<std::vector<std::string>>& fields_to_encrypt = std::nullopt);
  // The same choice, each value decrypted; a value that fails to decrypt is left as it was.
  Json decrypt_dict(const Json& data, const std::optional<std::vector<std::string>>& fields_to_decrypt = std::nullopt);

  EncryptionAlgorithm algorithm() const { return algorithm_; }
  EncryptionKeyManager& key_manager() { return keys_; }

  // The Fernet token of data under a Fernet key (44 characters of URL-safe base64), and back;
  // tokens of any age are accepted. Throw DecryptionError (std::invalid_argument for a bad key).
  static std::string fernet_encrypt(const std::string& key, std::string_view data, double now, RandomSource& random);
  static std::string fernet_decrypt(const std::string& key, std::string_view token);

 private:
  Logger log_{"security.encryption"};
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  EncryptionAlgorithm algorithm_ = EncryptionAlgorithm::FERNET;
  EncryptionKeyManager keys_;
};

}  // namespace qv::security
