/*
 * Walks byte strings as UTF-8, and also builds and lower-cases them. utf8_unit decides what is
 * well formed; the checking, dropping, replacing and lower-casing functions step through the text
 * by the length it returns, which is at least 1, so their loops end. Counting and prefix cutting
 * don't validate: they look only for bytes that are not continuation bytes. Lower-casing decodes a
 * short character, maps it through lower_of and encodes it again with append_utf8.
 */
#include "kernel/utf8.hpp"

namespace qv {

std::size_t utf8_unit(std::string_view s, std::size_t i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    return 1;
  }
  int need = 0;
  // The range of the first continuation byte; it rules out overlongs, surrogates and > U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80 to 0xC1 and those above 0xF4 match no branch and end as an ill-formed unit of
  // length 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
  else if (b0 == 0xED) need = 2, hi = 0x9F;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else return 1;
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return j - i;
    const auto b = static_cast<unsigned char>(s[j]);
    // The offending byte is not counted, so it starts the next unit: E2 82 41 gives an ill-formed
    // unit of length 2, and then 41 is read as "A".
    if (b < (k == 0 ? lo : 0x80u) || b > (k == 0 ? hi : 0xBFu)) return j - i;
  }
  valid = true;
  return j - i;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    i += utf8_unit(s, i, valid);
    if (!valid) return false;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls at the lead byte after the last wanted character: for C3 A9 61 and chars 1
      // it is at index 2, so both bytes of the first character stay.
      if (n == chars) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view strip_ascii_space(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string utf8_drop_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    const std::size_t n = utf8_unit(s, i, valid);
    if (valid) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    const std::size_t n = utf8_unit(s, i, valid);
    if (valid) out.append(s.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

namespace {

char32_t lower_of(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // Without this exception the parity rule below would turn 0x130 into 0x131 and 0x138 into
    // 0x139, which are not their lower case.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Capital and small letters alternate; capitals are even (0x100 to 0x101) except in the two
    // ranges above, where they are odd (0x141 to 0x142).
    return (c % 2 == (odd_upper ? 1u : 0u)) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return c % 2 ? c : c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return c % 2 ? c + 1 : c;
  return c;
}

}  // namespace

std::string utf8_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    const std::size_t n = utf8_unit(s, i, valid);
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Only one- and two-byte characters have case pairs in the scripts handled.
    if (valid && n <= 2) {
      char32_t c = n == 1 ? b0 : ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      append_utf8(out, lower_of(c));
    } else {
      // Longer characters and ill-formed bytes are copied unchanged.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace qv
