/*
 * Encodes bytes to Base64 and decodes them back, in either alphabet. The encoder packs three bytes
 * into four 6-bit indexes into table(); the decoder maps characters back through value_of and
 * collects their bits until a byte is complete.
 */
#include "kernel/base64.hpp"

namespace qv {

namespace {

const char* table(Base64Alphabet a) {
  return a == Base64Alphabet::url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int value_of(unsigned char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Base64Alphabet::url ? '-' : '+')) return 62;
  if (c == (a == Base64Alphabet::url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* tbl = table(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 2 < data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing ones count as zero bits. "M" gives 0x4D0000, indexes
  // 19 and 16, so "TQ" and then two '='.
  unsigned v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += tbl[(v >> 18) & 63];
  out += tbl[(v >> 12) & 63];
  if (rest == 2) out += tbl[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  std::size_t count = 0, pad = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = value_of(c, alphabet);
    if (v < 0 || pad) return std::nullopt;  // a foreign character, or data after padding
    // Older bits fall off the top of acc harmlessly: at most 12 bits are ever pending, 6 left over
    // plus 6 new.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone last character brings only 6 bits, too few for a byte.
  if (count % 4 == 1 || pad > 2) return std::nullopt;
  // Once there is padding it must complete the group: "TQ" and "TQ==" pass, "TQ=" does not.
  if (pad && (count + pad) % 4 != 0) return std::nullopt;
  return out;
}

}  // namespace qv
