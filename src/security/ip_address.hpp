#pragma once
// Client addresses and CIDR ranges of the IP access lists: parsed without allocating, bounded
// in length, IPv4 and IPv6 kept apart.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::security {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int bits() const { return v6 ? 128 : 32; }
  bool operator==(const IpAddress&) const = default;
};

struct IpRange {
  IpAddress network;  // host bits below the prefix cleared
  int prefix = 0;
  bool contains(const IpAddress& a) const;
};

// Dotted IPv4 or IPv6 text (no zone, no blanks); nothing for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);
// "address/prefix" or a bare address (a full-length prefix). Host bits set below the prefix are
// allowed and cleared; nothing for a text that is neither.
std::optional<IpRange> parse_ip_range(std::string_view text);

}  // namespace qv::security
