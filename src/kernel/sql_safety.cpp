#include "kernel/sql_safety.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "kernel/ascii_text.hpp"

namespace qv {

namespace {

// How a text is lexed: the MySQL/MariaDB way, or the standard (PostgreSQL) way.
enum class Lexer { mysql, standard };

std::vector<Lexer> lexers_for(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::mysql: return {Lexer::mysql};
    case SqlDialect::postgresql: return {Lexer::standard};
    case SqlDialect::any: break;
  }
  return {Lexer::mysql, Lexer::standard};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
}

// Identifier characters of the standard lexer (a dollar quote cannot start inside a name).
bool is_ident_char(char c) { return is_ascii_word(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

bool is_tag_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Index just past the literal that starts with the quote at `i` (the end of text when unterminated).
// An escape-string opener of the standard lexer: E'...' (not the end of a longer name).
bool is_escape_string(std::string_view s, size_t i) {
  return s[i] == '\'' && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
         (i < 2 || !(is_ascii_word(s[i - 2]) || s[i - 2] == '$' || static_cast<unsigned char>(s[i - 2]) >= 0x80));
}

size_t literal_end(std::string_view s, size_t i, Lexer lexer) {
  const char q = s[i];
  // PostgreSQL reads backslash escapes in E'...' whatever standard_conforming_strings says.
  const bool backslash = (lexer == Lexer::mysql && q != '`') || (lexer == Lexer::standard && is_escape_string(s, i));
  size_t j = i + 1;
  while (j < s.size()) {
    const char c = s[j];
    if (backslash && c == '\\') {
      j += 2;
      continue;
    }
    if (c == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return s.size();
}

// Length of a dollar-quote opener ($$ or $tag$) at `i`, or 0 when there is none.
size_t dollar_tag_length(std::string_view s, size_t i) {
  if (i > 0 && is_ident_char(s[i - 1])) return 0;
  size_t j = i + 1;
  if (j < s.size() && is_tag_start(s[j])) {
    ++j;
    while (j < s.size() && (is_tag_start(s[j]) || is_digit(s[j]))) ++j;
  }
  return j < s.size() && s[j] == '$' ? j + 1 - i : 0;
}

// One pass over the text: comments dropped (a block comment becomes one blank), literals kept
// as they are or, with `blank_literals`, replaced by blanks.
std::string scan(std::string_view s, Lexer lexer, bool blank_literals) {
  const bool my = lexer == Lexer::mysql;
  std::string out;
  out.reserve(s.size());
  bool in_executable_comment = false;
  size_t i = 0;
  auto copy_literal = [&](size_t end) {
    if (blank_literals)
      out.append(end - i, ' ');
    else
      out.append(s.substr(i, end - i));
    i = end;
  };
  auto drop_line = [&] {
    const size_t nl = s.find('\n', i);
    i = nl == std::string_view::npos ? s.size() : nl;
  };
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '\'' || c == '"' || (my && c == '`')) {
      copy_literal(literal_end(s, i, lexer));
      continue;
    }
    if (!my && c == '$') {
      if (const size_t len = dollar_tag_length(s, i)) {
        const size_t close = s.find(s.substr(i, len), i + len);
        copy_literal(close == std::string_view::npos ? s.size() : close + len);
        continue;
      }
    }
    if (c == '-' && next == '-') {
      // MySQL needs a blank or control character after the hyphens; "--x" is two minus signs there.
      const bool comment = !my || i + 2 >= s.size() || is_space(s[i + 2]) || is_control(s[i + 2]);
      if (comment) {
        drop_line();
        continue;
      }
    }
    if (my && c == '#') {
      drop_line();
      continue;
    }
    if (c == '/' && next == '*') {
      // MySQL runs the body of /*! ... */ and MariaDB of /*M! ... */ (after an optional version).
      size_t marker = 0;
      if (my && i + 2 < s.size() && s[i + 2] == '!') marker = 3;
      if (my && i + 3 < s.size() && s[i + 2] == 'M' && s[i + 3] == '!') marker = 4;
      if (marker) {
        i += marker;
        for (int k = 0; k < 6 && i < s.size() && is_digit(s[i]); ++k) ++i;
        out.push_back(' ');
        in_executable_comment = true;
        continue;
      }
      if (my) {
        const size_t close = s.find("*/", i + 2);
        i = close == std::string_view::npos ? s.size() : close + 2;
      } else {
        // PostgreSQL nests block comments: /* a /* b */ c */ is one comment.
        size_t depth = 1;
        i += 2;
        while (i < s.size() && depth > 0) {
          if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            ++depth;
            i += 2;
          } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            --depth;
            i += 2;
          } else {
            ++i;
          }
        }
      }
      out.push_back(' ');
      continue;
    }
    if (in_executable_comment && c == '*' && next == '/') {
      out.push_back(' ');
      i += 2;
      in_executable_comment = false;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

enum class SqlClass { read = 0, dml = 1, ddl = 2, blocked = 3 };

const char* class_name(SqlClass c) {
  switch (c) {
    case SqlClass::read: return "read";
    case SqlClass::dml: return "dml";
    case SqlClass::ddl: return "ddl";
    case SqlClass::blocked: return "blocked";
  }
  return "blocked";
}

// Upper-case word characters form words; anything else (non-ASCII included) is a boundary.
bool is_word(char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; }

size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::string_view word_at(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && is_word(s[j])) ++j;
  return s.substr(i, j - i);
}

bool contains_blocked_phrase(std::string_view u) {
  for (size_t pos = u.find("DROP"); pos != std::string_view::npos; pos = u.find("DROP", pos + 1)) {
    size_t j = pos + 4;
    if (j >= u.size() || !is_space(u[j])) continue;
    j = skip_spaces(u, j);
    const auto rest = u.substr(j);
    if (rest.starts_with("DATABASE") || rest.starts_with("SCHEMA")) return true;
  }
  return false;
}

// The class given by the first whole-word DDL or DML keyword, or read when none appears.
SqlClass keyword_class(std::string_view u) {
  size_t i = 0;
  while (i < u.size()) {
    if (!is_word(u[i])) {
      ++i;
      continue;
    }
    const auto w = word_at(u, i);
    if (std::find(DDL_KEYWORDS.begin(), DDL_KEYWORDS.end(), w) != DDL_KEYWORDS.end()) return SqlClass::ddl;
    if (std::find(DML_KEYWORDS.begin(), DML_KEYWORDS.end(), w) != DML_KEYWORDS.end()) return SqlClass::dml;
    i += w.size();
  }
  return SqlClass::read;
}

// The first word of the statement, past blanks and opening parentheses.
std::string_view leading_word(std::string_view b, size_t i = 0) {
  while (i < b.size() && (is_space(b[i]) || b[i] == '(')) ++i;
  return word_at(b, i);
}

// Index past the parenthesis that closes the one at `i`, or npos.
size_t matching_paren(std::string_view b, size_t i) {
  int depth = 0;
  for (; i < b.size(); ++i) {
    if (b[i] == '(') ++depth;
    if (b[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// The first word of the main statement of a WITH statement (literals already blanked), or empty
// when the common table expressions cannot be followed.
std::string_view with_main_word(std::string_view b, size_t i) {
  for (;;) {
    // Each expression is: [RECURSIVE] name [(columns)] AS [[NOT] MATERIALIZED] ( body )
    bool found_as = false;
    while (i < b.size()) {
      if (b[i] == '(') {
        i = matching_paren(b, i);
        if (i == std::string_view::npos) return {};
        continue;
      }
      if (is_word(b[i])) {
        const auto w = word_at(b, i);
        i += w.size();
        if (w == "AS") {
          found_as = true;
          break;
        }
        continue;
      }
      ++i;
    }
    if (!found_as) return {};
    i = skip_spaces(b, i);
    if (word_at(b, i) == "NOT") i = skip_spaces(b, i + 3);
    if (word_at(b, i) == "MATERIALIZED") i = skip_spaces(b, i + 12);
    if (i >= b.size() || b[i] != '(') return {};
    i = matching_paren(b, i);
    if (i == std::string_view::npos) return {};
    i = skip_spaces(b, i);
    if (i < b.size() && b[i] == ',') {
      ++i;
      continue;
    }
    return leading_word(b, i);
  }
}

SqlClass classify_with(std::string_view sql, Lexer lexer) {
  const std::string u = ascii_upper(trim(scan(sql, lexer, false)));
  if (u.empty()) return SqlClass::read;
  if (contains_blocked_phrase(u)) return SqlClass::blocked;
  const std::string b = ascii_upper(scan(sql, lexer, true));
  const auto lead = leading_word(b);
  if (std::find(BLOCKED_LEADING_WORDS.begin(), BLOCKED_LEADING_WORDS.end(), lead) != BLOCKED_LEADING_WORDS.end())
    return SqlClass::blocked;
  const SqlClass by_keyword = keyword_class(u);
  if (lead == "WITH") {
    const size_t after_with = b.find("WITH") + 4;
    if (with_main_word(b, after_with) == "SELECT") return by_keyword;
    // A data change names its keyword; anything else after WITH is not known to be safe.
    return by_keyword == SqlClass::read ? SqlClass::blocked : by_keyword;
  }
  return by_keyword;
}

template <size_t N>
SqlCheck check_name(const std::optional<std::string>& value, const std::array<std::string_view, N>& known,
                    const std::string& what) {
  if (!value) return {};
  const auto v = trim(*value);
  if (v.empty()) return {false, "Недопустимый " + what};
  const std::string l = ascii_lower(v);
  if (std::find(known.begin(), known.end(), l) != known.end() || is_sql_identifier(v)) return {};
  return {false, "Недопустимый " + what + ": " + std::string(v)};
}

}  // namespace

std::string strip_sql_comments(std::string_view sql, SqlDialect dialect) {
  return scan(sql, dialect == SqlDialect::postgresql ? Lexer::standard : Lexer::mysql, false);
}

SqlCheck assert_single_statement(std::string_view sql, SqlDialect dialect) {
  const auto lexers = lexers_for(dialect);
  for (Lexer lexer : lexers)
    if (trim(scan(sql, lexer, false)).empty()) return {false, "Пустой SQL"};
  for (Lexer lexer : lexers) {
    const std::string b = scan(sql, lexer, true);
    int parts = 0;
    size_t start = 0;
    for (;;) {
      const size_t semi = b.find(';', start);
      const auto part = std::string_view(b).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      if (!trim(part).empty()) ++parts;
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (parts > 1) return {false, "Множественные SQL-запросы запрещены"};
  }
  return {};
}

std::string classify_sql(std::string_view sql, SqlDialect dialect) {
  SqlClass worst = SqlClass::read;
  for (Lexer lexer : lexers_for(dialect)) worst = std::max(worst, classify_with(sql, lexer));
  return class_name(worst);
}

std::string blocked_statement_word(std::string_view sql, SqlDialect dialect) {
  for (Lexer lexer : lexers_for(dialect)) {
    if (classify_with(sql, lexer) != SqlClass::blocked) continue;
    if (contains_blocked_phrase(ascii_upper(scan(sql, lexer, false)))) return "DROP DATABASE/SCHEMA";
  }
  for (Lexer lexer : lexers_for(dialect)) {
    if (classify_with(sql, lexer) != SqlClass::blocked) continue;
    return std::string(leading_word(ascii_upper(scan(sql, lexer, true))));
  }
  return {};
}

std::string sql_first_word(std::string_view sql, SqlDialect dialect) {
  const std::string text = strip_sql_comments(sql, dialect);
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
  return ascii_upper(std::string_view(text).substr(i, j - i));
}

std::string sql_read_into(std::string_view sql, SqlDialect dialect) {
  for (Lexer lexer : lexers_for(dialect)) {
    const std::string u = ascii_upper(scan(sql, lexer, true));
    const std::string_view s = u;
    size_t i = 0;
    while (i < s.size()) {
      if (!is_word(s[i])) {
        ++i;
        continue;
      }
      const auto w = word_at(s, i);
      i += w.size();
      if (w != "INTO") continue;
      const auto next = word_at(s, skip_spaces(s, i));
      if (next == "OUTFILE" || next == "DUMPFILE") return "INTO " + std::string(next);
      if (lexer == Lexer::standard && dialect == SqlDialect::postgresql) return "INTO";
    }
  }
  return {};
}

namespace {

// One token of a dotted name: a name (bare or quoted) or anything else.
struct NameToken {
  bool is_name = false;
  bool is_dot = false;
  std::string name;
};

// The unquoted text of a quoted name: outer quotes dropped, doubled quotes made single.
std::string unquote(std::string_view quoted) {
  const char q = quoted.front();
  std::string out;
  const size_t end = quoted.size() >= 2 && quoted.back() == q ? quoted.size() - 1 : quoted.size();
  for (size_t k = 1; k < end; ++k) {
    out.push_back(quoted[k]);
    if (quoted[k] == q && k + 1 < end && quoted[k + 1] == q) ++k;
  }
  return out;
}

void qualified_names_with(std::string_view sql, Lexer lexer, std::vector<std::string>& out,
                          std::set<std::string>& seen) {
  const std::string text = scan(sql, lexer, false);
  const std::string_view s = text;
  const bool my = lexer == Lexer::mysql;
  std::optional<std::string> pending;  // the last name, while only blanks followed it
  auto add = [&](const std::string& name) {
    std::string l = ascii_lower(name);
    if (seen.insert(l).second) out.push_back(std::move(l));
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '.') {
      if (pending) add(*pending);
      pending.reset();
      ++i;
      continue;
    }
    pending.reset();
    if (c == '\'') {
      i = literal_end(s, i, lexer);
      continue;
    }
    if (c == '"' || (my && c == '`')) {
      const size_t end = literal_end(s, i, lexer);
      pending = unquote(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (!my && c == '$') {
      if (const size_t len = dollar_tag_length(s, i)) {
        const size_t close = s.find(s.substr(i, len), i + len);
        i = close == std::string_view::npos ? s.size() : close + len;
        continue;
      }
    }
    if (is_ident_char(c)) {
      size_t j = i;
      while (j < s.size() && is_ident_char(s[j])) ++j;
      const auto word = s.substr(i, j - i);
      if (std::all_of(word.begin(), word.end(), is_digit)) {
        // A number: its fraction is no name.
        if (j < s.size() && s[j] == '.') {
          ++j;
          while (j < s.size() && is_ident_char(s[j])) ++j;
        }
      } else {
        pending = std::string(word);
      }
      i = j;
      continue;
    }
    ++i;
  }
}

}  // namespace

std::vector<std::string> sql_qualified_names(std::string_view sql, SqlDialect dialect) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (Lexer lexer : lexers_for(dialect)) qualified_names_with(sql, lexer, out, seen);
  return out;
}

bool is_sql_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_word);
}

bool is_plain_identifier(std::string_view text) {
  return is_sql_identifier(text) && !(text.front() >= '0' && text.front() <= '9');
}

SqlCheck validate_mysql_charset_collation(const std::optional<std::string>& charset,
                                          const std::optional<std::string>& collation) {
  if (auto r = check_name(charset, MYSQL_CHARSETS, "charset"); !r.ok) return r;
  if (auto r = check_name(collation, MYSQL_COLLATIONS, "collation"); !r.ok) return r;
  return {};
}

}  // namespace qv
