#include "quillvane/version.hpp"

#include <locale.h>
#include <wctype.h>

#include <limits>
#include <stdexcept>

namespace qv {

namespace {

std::invalid_argument format_error(std::string_view text) {
  return std::invalid_argument("Неверный формат версии: " + std::string(text));
}

// Letters and digits of any script are allowed in labels; glibc's UTF-8 ctype tables know them.
locale_t utf8_ctype() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 code point at s[i]; advances i. False on a malformed sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len;
  if (b0 < 0x80) { cp = b0; len = 1; }
  else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; len = 2; }
  else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; len = 3; }
  else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; len = 4; }
  else return false;
  if (i + static_cast<std::size_t>(len) > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(len);
  return true;
}

bool is_label_char(char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
           c == '-';
  }
  const locale_t loc = utf8_ctype();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), loc);
}

// Consumes a non-empty label up to (not including) `stop` or the end. False when empty or invalid.
bool take_label(std::string_view s, std::size_t& i, char stop, std::string& out) {
  const std::size_t start = i;
  while (i < s.size() && s[i] != stop) {
    char32_t cp;
    if (!next_code_point(s, i, cp) || !is_label_char(cp)) return false;
  }
  if (i == start) return false;
  out.assign(s.substr(start, i - start));
  return true;
}

// A run of ASCII digits; leading zeros are dropped. False when empty or too large for 64 bits.
bool take_number(std::string_view s, std::size_t& i, uint64_t& out) {
  const std::size_t start = i;
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const auto d = static_cast<uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  out = v;
  return i > start;
}

bool has_label(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

Version Version::parse(std::string_view text) {
  Version v;
  std::size_t i = 0;
  if (!take_number(text, i, v.major) || i >= text.size() || text[i++] != '.') throw format_error(text);
  if (!take_number(text, i, v.minor) || i >= text.size() || text[i++] != '.') throw format_error(text);
  if (!take_number(text, i, v.patch)) throw format_error(text);
  if (i < text.size() && text[i] == '-') {
    ++i;
    std::string pre;
    if (!take_label(text, i, '+', pre)) throw format_error(text);
    v.prerelease = std::move(pre);
  }
  if (i < text.size() && text[i] == '+') {
    ++i;
    std::string build;
    // The build label runs to the end; a second '+' is not a label character.
    if (!take_label(text, i, '\0', build) || i != text.size()) throw format_error(text);
    v.build = std::move(build);
  }
  if (i != text.size()) throw format_error(text);
  return v;
}

int Version::compare(const Version& other) const {
  if (major != other.major) return major < other.major ? -1 : 1;
  if (minor != other.minor) return minor < other.minor ? -1 : 1;
  if (patch != other.patch) return patch < other.patch ? -1 : 1;
  const bool mine = has_label(prerelease);
  const bool theirs = has_label(other.prerelease);
  if (!mine && !theirs) return 0;
  if (!mine) return 1;
  if (!theirs) return -1;
  // Byte order of UTF-8 equals code-point order.
  const int c = prerelease->compare(*other.prerelease);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool Version::is_compatible_with(const Version& other, std::string_view level) const {
  if (level == "major") return major == other.major;
  if (level == "minor") return major == other.major && minor == other.minor;
  if (level == "patch") return major == other.major && minor == other.minor && patch == other.patch;
  return false;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (has_label(prerelease)) s += "-" + *prerelease;
  if (has_label(build)) s += "+" + *build;
  return s;
}

}  // namespace qv
