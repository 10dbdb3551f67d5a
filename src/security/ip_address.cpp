/*
 * Turns address and CIDR text into fixed 16-byte values and tests whether an address lies in a
 * range. parse_ip_range builds on parse_ip and clears the host bits, and contains relies on that:
 * it masks only the candidate and compares it with the network bytes as stored. An IpRange filled
 * in by hand must therefore have its host bits cleared already.
 */
#include "security/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qv::security {

namespace {

constexpr std::size_t kMaxAddressText = 45;  // the longest IPv6 text with an IPv4 tail

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // inet_pton stops at the first zero byte, so a text with one inside would be judged by its front
  // part alone.
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpRange> parse_ip_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpRange r{*address, address->bits()};
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > address->bits()) return std::nullopt;
    r.prefix = prefix;
  }
  // Lenient: host bits below the prefix are cleared rather than refused.
  for (int i = 0; i < 16; ++i) {
    const int keep = r.prefix - i * 8;
    if (keep >= 8) continue;
    r.network.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - keep));
  }
  return r;
}

bool IpRange::contains(const IpAddress& a) const {
  if (a.v6 != network.v6) return false;
  int left = prefix;
  for (int i = 0; left > 0; ++i, left -= 8) {
    const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    if ((a.bytes[i] & mask) != network.bytes[i]) return false;
  }
  return true;
}

}  // namespace qv::security
