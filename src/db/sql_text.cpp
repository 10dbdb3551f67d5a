/*
 * Turns SQL templates and names into text the engines accept, and searches SQL text for whole
 * words. Named parameters go through bind_named_params, which yields %s or $n text plus an ordered
 * value list. For MySQL that pair fits format_mysql_statement, so the first doubles percent signs
 * and the second halves them again. Word search and the object name check share one strict UTF-8
 * decoder: malformed bytes are no word character and make a name unacceptable. Nothing is kept
 * between calls except a cached locale handle.
 */
#include "db/sql_text.hpp"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <map>

namespace qv::db {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Changes a-z only, so comparisons do not depend on the process locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or nullopt.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // The lead byte gives the length and the top bits. For C3 A9, 0x03 is kept, then shifted by six
  // and joined with 0x29, giving 0xE9.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by sequence length, so the first two entries are fillers. A value below the minimum
  // was written with too many bytes: C0 AF would decode to 0x2F and is refused. Surrogates and
  // values above 0x10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{cp, len};
}

// Created once, on first use, and kept for the life of the process. A separate handle leaves the
// global locale untouched; it stays null when neither locale is installed.
locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// A letter of any alphabet, a digit or "_". Undecodable bytes count as boundaries, and so does
// every non-ASCII character when no UTF-8 classification is available: the guard then refuses
// more, never less.
bool is_word_code_point(char32_t cp) {
  if (cp < 0x80) return is_ascii_word(static_cast<char>(cp));
  locale_t loc = utf8_ctype();
  if (!loc) return false;
  return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

bool word_char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  std::size_t back = 0;
  // Steps back over at most three continuation bytes, since a sequence has at most four bytes.
  // With C3 A9 before pos 2, start moves from 1 to 0.
  while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  auto d = decode_utf8(text, start);
  // The sequence must end exactly at pos; otherwise stray continuation bytes after a complete
  // character would be taken for part of it.
  if (!d || start + d->second != pos) return false;
  return is_word_code_point(d->first);
}

bool word_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  auto d = decode_utf8(text, pos);
  return d && is_word_code_point(d->first);
}

}  // namespace

std::string double_percent_signs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::optional<std::string> sanitize_database_name(std::string_view name) {
  std::size_t b = 0, e = name.size();
  while (b < e && is_ascii_space(name[b])) ++b;
  while (e > b && is_ascii_space(name[e - 1])) --e;
  // Trimming comes before the length check, so surrounding blanks do not count towards the 64. "
  // app_db " gives app_db, while app-db gives nothing.
  name = name.substr(b, e - b);
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (char c : name)
    if (!is_ascii_word(c)) return std::nullopt;
  return std::string(name);
}

bool is_acceptable_object_name(std::string_view name, std::size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto d = decode_utf8(name, i);
    if (!d) return false;
    if (d->first < 0x20 || d->first == 0x7F) return false;
    // Advances by whole sequences, so the control character test sees code points, while max_bytes
    // was compared with the byte length.
    i += d->second;
  }
  return true;
}

// The name a`b becomes `a``b`. Doubling keeps an inner backtick from ending the identifier early.
std::string quote_mysql_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string quote_pg_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string format_mysql_statement(std::string_view tmpl, const SqlParams& params,
                                   const std::function<std::string(const Json&)>& literal) {
  std::string out;
  out.reserve(tmpl.size() + params.size() * 8);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= tmpl.size()) throw DbError("incomplete format");
    const char f = tmpl[i + 1];
    if (f == '%') {
      out += '%';
    } else if (f == 's') {
      if (next >= params.size()) throw DbError("not enough arguments for format string");
      // The literal is appended without being scanned again, so a percent sign inside a value is
      // not read as a placeholder.
      out += literal(params[next++]);
    } else {
      char buf[96];
      std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu",
                    (static_cast<unsigned char>(f) < 0x80 && f >= 0x20) ? f : '?',
                    static_cast<unsigned>(static_cast<unsigned char>(f)), i + 1);
      throw DbError(buf);
    }
    // Skips the character after the percent sign; without this the second half of %% would start a
    // new sequence.
    ++i;
  }
  // Surplus arguments are an error as well, so a statement and its list cannot drift apart
  // unnoticed.
  if (next < params.size()) throw DbError("not all arguments converted during string formatting");
  return out;
}

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty() || text.size() < word.size()) return false;
  // The bound is written as a sum because subtracting sizes could wrap around. A hit that fails a
  // boundary test does not end the search: in "users_old users" the second occurrence of users
  // matches.
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < word.size() && match; ++k) match = ascii_upper(text[i + k]) == ascii_upper(word[k]);
    if (!match) continue;
    if (word_char_before(text, i)) continue;
    if (word_char_at(text, i + word.size())) continue;
    return true;
  }
  return false;
}

PositionalStatement bind_named_params(std::string_view sql, const Json& named, PlaceholderStyle style) {
  const bool mysql = style == PlaceholderStyle::mysql_format;
  PositionalStatement out;
  std::map<std::string, std::size_t, std::less<>> numbers;  // PostgreSQL: one $n per name
  // Copied text goes through here, quoted text and comments included, because
  // format_mysql_statement later scans the whole statement: LIKE 'a%' has to become LIKE 'a%%'.
  auto emit = [&](char c) {
    if (mysql && c == '%') out.sql += '%';
    out.sql += c;
  };
  std::size_t i = 0;
  const std::size_t n = sql.size();
  // Moves i along while copying and stops at n, so callers may pass an end beyond the text, as
  // happens with an unclosed quote.
  auto copy_until = [&](std::size_t end) {
    for (; i < end && i < n; ++i) emit(sql[i]);
  };
  while (i < n) {
    const char c = sql[i];
    // Quoted text: '...', "...", `...`; a doubled quote stays inside, a backslash escapes on MySQL
    // and in PostgreSQL E'...' strings.
    if (c == '\'' || c == '"' || c == '`') {
      // The E must stand alone to count as a prefix, so the character before it is checked as
      // well. In E'it\'s :x' the escaped quote does not close the string, and :x stays text.
      const bool backslash = mysql || (c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                       (i < 2 || !is_ascii_word(sql[i - 2])));
      std::size_t j = i + 1;
      while (j < n) {
        if (backslash && sql[j] == '\\' && j + 1 < n) { j += 2; continue; }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      copy_until(j + 1);
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      copy_until(j == std::string_view::npos ? n : j);
      continue;
    }
    if (mysql && c == '#') {
      std::size_t j = sql.find('\n', i);
      copy_until(j == std::string_view::npos ? n : j);
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      copy_until(j == std::string_view::npos ? n : j + 2);
      continue;
    }
    if (!mysql && c == '$') {
      // Dollar quoting: $tag$ ... $tag$ (tag empty or a word not starting with a digit).
      std::size_t j = i + 1;
      while (j < n && is_ascii_word(sql[j])) ++j;
      // $1 followed by a space has no closing dollar and is copied as ordinary text, while $$ and
      // $body$ open a quoted block that runs to the same tag.
      const bool tag_ok = j < n && sql[j] == '$' && (j == i + 1 || !(sql[i + 1] >= '0' && sql[i + 1] <= '9'));
      if (tag_ok) {
        const std::string_view tag = sql.substr(i, j - i + 1);
        std::size_t end = sql.find(tag, j + 1);
        copy_until(end == std::string_view::npos ? n : end + tag.size());
        continue;
      }
    }
    if (c == '\\' && i + 1 < n && sql[i + 1] == ':') {
      out.sql += ':';
      i += 2;
      continue;
    }
    if (c == ':') {
      // In x::int the first colon follows a word character and the second follows a colon, so
      // neither starts a parameter. The same test leaves the slice [1:n] alone.
      const bool after_word = i > 0 && (is_ascii_word(sql[i - 1]) || sql[i - 1] == ':' ||
                                        (static_cast<unsigned char>(sql[i - 1]) >= 0x80));
      std::size_t j = i + 1;
      while (j < n && is_ascii_word(sql[j])) ++j;
      const bool followed_by_colon = j < n && sql[j] == ':';
      if (!after_word && j > i + 1 && !followed_by_colon) {
        std::string name(sql.substr(i + 1, j - i - 1));
        // Only a missing name is an error; a name present with a null value is bound as null.
        auto it = named.is_object() ? named.find(name) : named.end();
        if (!named.is_object() || it == named.end())
          throw DbError("A value is required for bind parameter '" + name + "'");
        if (mysql) {
          out.sql += "%s";
          out.params.push_back(*it);
        } else {
          // For ":a + :b + :a" PostgreSQL gets "$1 + $2 + $1" with two values. The MySQL branch
          // pushes a value per occurrence, giving three, because %s is purely positional.
          auto found = numbers.find(name);
          std::size_t number;
          if (found == numbers.end()) {
            out.params.push_back(*it);
            number = out.params.size();
            numbers.emplace(name, number);
          } else {
            number = found->second;
          }
          out.sql += "$" + std::to_string(number);
        }
        i = j;
        continue;
      }
      // "::" casts and other colons pass through whole.
      copy_until(j > i + 1 ? j : i + 1);
      continue;
    }
    emit(c);
    ++i;
  }
  return out;
}

}  // namespace qv::db
