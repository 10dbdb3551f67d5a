#pragma once
// Hashes for hot paths: SHA-256 without a context set-up per call, and SipHash-2-4 (a keyed
// 64-bit hash for values that must not be predictable without the key).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

std::array<unsigned char, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of data under key: the 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Equal texts, in time that depends only on their lengths (for proofs a caller sends).
bool constant_time_equal(std::string_view a, std::string_view b);

// SipHash-2-4 of data under a 16-byte key.
std::uint64_t siphash24(const std::array<std::uint8_t, 16>& key, std::string_view data);

}  // namespace qv
