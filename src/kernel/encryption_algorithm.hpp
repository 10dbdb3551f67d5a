#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Encryption vocabulary read by the encryption services (which default to FERNET).
enum class EncryptionAlgorithm { AES256, FERNET };

// "AES256" or "FERNET".
std::string to_string(EncryptionAlgorithm algorithm);
// Exact, case-sensitive match of the text form; nothing for any other text.
std::optional<EncryptionAlgorithm> encryption_algorithm_from_text(std::string_view text);

// True when the symmetric primitives behind Fernet tokens (AES-128-CBC, HMAC-SHA256), PBKDF2-HMAC-SHA256
// key derivation and SHA-256 can be fetched from OpenSSL. Checked once; safe to call at any time.
bool crypto_primitives_available();
// The same answer, read at start-up. Code running before main should call the function instead.
extern const bool CRYPTO_PRIMITIVES_AVAILABLE;

}  // namespace qv
