// Release signatures: a publisher signs a fixed text naming the release with its private key; the
// configured public key of its certificate id checks it. Ed25519, or ECDSA / RSA over SHA-256.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::market {

// The configured keys, certificate id -> PEM public key (the PEM text itself, or a file holding
// it): `trusted_signing_keys` when it is a non-empty map, else `signing_public_keys`. Entries
// whose value is not a non-empty text are left out. Empty: signatures are not checked.
std::map<std::string, std::string> configured_signing_keys(const Json& updates_config);

// The signed text: "quillvane-release-v1", type, id, target version, lower-case checksum and
// "allow_downgrade=true|false", joined by "\n" (no newline at the end).
std::string release_signed_text(std::string_view artifact_type, std::string_view artifact_id,
                                std::string_view target_version, std::string_view checksum_sha256,
                                bool allow_downgrade);

// True when `signature_base64` is a valid signature of `message` under `public_key` (PEM text, or
// the path of a PEM file; a public key or a certificate). Never throws: an unreadable key, bad
// base64 or an unsupported key type are false.
bool verify_release_signature(std::string_view public_key, std::string_view message,
                              std::string_view signature_base64);

}  // namespace qv::market
