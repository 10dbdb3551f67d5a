#include "security/input_validator.hpp"

#include <array>
#include <exception>
#include <vector>

#include <boost/regex.hpp>

#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

const char* to_text(AttackType t) {
  switch (t) {
    case AttackType::ddos: return "ddos";
    case AttackType::rate_limit: return "rate_limit";
    case AttackType::sql_injection: return "sql_injection";
    case AttackType::xss: return "xss";
    case AttackType::path_traversal: return "path_traversal";
    case AttackType::command_injection: return "command_injection";
  }
  return "ddos";
}

namespace {

// The first n characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    bool valid;
    i += utf8_unit(s, i, valid);
  }
  return std::string(s.substr(0, i));
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

bool iequals_at(std::string_view s, std::size_t pos, std::string_view lower) {
  if (pos + lower.size() > s.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[pos + k]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(lower[k])) return false;
  }
  return true;
}
// `lower` as a whole word at pos (the caller knows the character before pos is no word character).
bool word_at(std::string_view s, std::size_t pos, std::string_view lower) {
  return iequals_at(s, pos, lower) && !is_word(at(s, pos + lower.size()));
}
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}
std::size_t word_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_word(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// ---- SQL: select … from, update … set, insert into, delete from after a quote, ";" or a
// parenthesis.

bool sql_opener(unsigned char c) { return c == '\'' || c == '"' || c == '`' || c == ';' || c == '(' || c == ')'; }

// reach[p]: a white-space run followed by the word `tail` starts in (p, first line end at or
// after p]; filled right to left in one pass.
std::vector<char> tail_reach(std::string_view s, std::string_view tail) {
  const std::size_t n = s.size();
  std::vector<char> reach(n + 1, 0);
  std::size_t run_end = n;  // end of the white-space run holding p + 1
  for (std::size_t p = n; p-- > 0;) {
    const std::size_t q = p + 1;
    bool good = false;
    if (q < n && is_space(static_cast<unsigned char>(s[q]))) {
      if (q + 1 >= n || !is_space(static_cast<unsigned char>(s[q + 1]))) run_end = q + 1;
      good = word_at(s, run_end, tail);
    }
    reach[p] = s[p] == '\n' ? 0 : static_cast<char>(good || reach[q]);
  }
  return reach;
}

// Whether `\s+.*\s+tail\b` ("." not crossing a line end) matches at a, in constant time given
// the tail's reach. A backtracking matcher needs time quadratic in the length for this shape.
bool gap_then_tail(std::string_view s, std::size_t a, std::string_view tail, const std::vector<char>& reach) {
  const std::size_t e = skip_space(s, a);
  if (e == a) return false;
  if (e - a >= 2 && word_at(s, e, tail)) return true;
  return e < s.size() && reach[e];
}

bool sql_statement(std::string_view s) {
  std::vector<char> from_reach, set_reach;  // made on the first select/update head
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!sql_opener(static_cast<unsigned char>(s[i]))) continue;
    const std::size_t w = skip_space(s, i + 1);
    const std::size_t e = word_end(s, w);
    const std::string_view word = s.substr(w, e - w);
    if (word.size() != 6) continue;
    const std::size_t k = skip_space(s, e);
    if (iequals_at(word, 0, "insert")) {
      if (k > e && word_at(s, k, "into")) return true;
    } else if (iequals_at(word, 0, "delete")) {
      if (k > e && word_at(s, k, "from")) return true;
    } else if (iequals_at(word, 0, "select")) {
      if (from_reach.empty()) from_reach = tail_reach(s, "from");
      if (gap_then_tail(s, e, "from", from_reach)) return true;
    } else if (iequals_at(word, 0, "update")) {
      if (set_reach.empty()) set_reach = tail_reach(s, "set");
      if (gap_then_tail(s, e, "set", set_reach)) return true;
    }
  }
  return false;
}

// ---- XSS: an on…= attribute inside a tag ("<" and a letter, up to ">"; quoted values skipped).
// A quote opens a value only right after an attribute's "="; elsewhere (inside an unquoted value
// or a name) it is an ordinary character, as a browser reads it.

bool handler_in_tag(std::string_view s) {
  const std::size_t n = s.size();
  bool in_tag = false;
  bool before_value = false;  // after an attribute's "=" and any white space
  bool in_value = false;      // inside an unquoted value
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '<') {
      in_tag = is_alpha(at(s, i + 1));
      before_value = in_value = false;
    } else if (!in_tag) {
      continue;
    } else if (c == '>') {
      in_tag = false;
    } else if (is_space(c)) {
      in_value = false;
    } else if (before_value && (c == '"' || c == '\'')) {
      const std::size_t close = s.find(static_cast<char>(c), i + 1);
      if (close == std::string_view::npos) return false;  // the rest is one unfinished value
      i = close;
      before_value = false;
    } else if (c == '=' && !before_value && !in_value) {
      before_value = true;
    } else {
      if (before_value) {
        before_value = false;
        in_value = true;
      }
      if (is_word(c) && !is_word(at(s, i - 1))) {
        const std::size_t e = word_end(s, i);
        if (e - i >= 3 && iequals_at(s, i, "on") && at(s, skip_space(s, e)) == '=') return true;
        i = e - 1;
      }
    }
  }
  return false;
}

// ---- Command injection: a separator (";", "|", "&", "&&", "||") or a substitution ("`…`",
// "$(", "${") followed by a shell command and an argument or the end.

// Programs that are seldom ordinary words: any argument, or none.
constexpr std::string_view kShellCommands[] = {
    "rm",      "ls",       "sh",      "bash",    "zsh",        "ksh",      "csh",     "tcsh",   "dash",
    "wget",    "curl",     "nc",      "ncat",    "netcat",     "whoami",   "uname",   "chmod",  "chown",
    "nslookup", "telnet",  "ssh",     "scp",     "powershell", "pwsh",     "cmd",     "base64", "ifconfig",
    "ipconfig", "netstat", "sudo",    "mkfifo",  "nohup",      "crontab",  "tftp",    "busybox", "systeminfo",
    "certutil", "xterm",   "printenv", "passwd", "pwd",        "ps",       "eval"};
// Programs whose names are also ordinary words ("cat", "id", "sleep"): only with an argument
// that looks like one (an option, a path, a variable, a number, a quoted text), or right after
// the separator with nothing following.
constexpr std::string_view kShellWords[] = {
    "cat",  "id",    "echo", "sleep", "ping",  "kill", "python", "python3", "perl", "ruby", "php",
    "node", "head",  "tail", "more",  "less",  "find", "grep",   "awk",     "sed",  "touch", "mkdir",
    "cp",   "mv",    "dir",  "type",  "del",   "net",  "who",    "tee",     "xargs", "exec"};

constexpr std::size_t kMaxCommandToken = 256;

bool command_end(unsigned char c) {
  return c == '`' || c == ')' || c == '}' || c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '\'' ||
         c == '"';
}
bool in_list(std::string_view word, const auto& list) {
  if (word.empty() || word.size() > 10) return false;
  for (auto w : list)
    if (w.size() == word.size() && iequals_at(word, 0, w)) return true;
  return false;
}
bool looks_like_argument(unsigned char c) {
  return c == '-' || c == '/' || c == '~' || c == '$' || c == '.' || c == '\'' || c == '"' || is_digit(c);
}

bool shell_command(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t j;
    bool substitution = false;
    if (c == ';' || c == '|' || c == '&') {
      j = i + 1;
      while (j < n && (s[j] == ';' || s[j] == '|' || s[j] == '&')) ++j;
    } else if (c == '`') {
      j = i + 1;
    } else if (c == '$' && (at(s, i + 1) == '(' || at(s, i + 1) == '{')) {
      j = i + 2;
      substitution = true;
    } else {
      continue;
    }
    i = j - 1;  // the next opener is looked for after this one
    // The command: a token up to white space or an end mark; a path names its last part. A
    // longer token names no command (and openers inside one cannot make the scan quadratic).
    const std::size_t k = skip_space(s, j);
    std::size_t t = k;
    // An expansion ends it too: cat${IFS}/etc/passwd runs cat with an argument.
    while (t < n && t - k < kMaxCommandToken && !is_space(static_cast<unsigned char>(s[t])) &&
           !command_end(static_cast<unsigned char>(s[t])) && s[t] != '$')
      ++t;
    if (t - k >= kMaxCommandToken) continue;
    std::string_view token = s.substr(k, t - k);
    const auto slash = token.rfind('/');
    if (slash != std::string_view::npos) token.remove_prefix(slash + 1);
    // A program named by its path is meant as one.
    const bool strong = in_list(token, kShellCommands) || (slash != std::string_view::npos && in_list(token, kShellWords));
    if (!strong && !in_list(token, kShellWords)) continue;
    if (strong || substitution) return true;
    const std::size_t arg = skip_space(s, t);
    if ((arg > t || at(s, t) == '$') && arg < n && looks_like_argument(at(s, arg))) return true;
    // A bare word right after ";", "|" or "&" ("x;id"); in backticks it is more likely
    // markdown's code ("`find`").
    if (c != '`' && k == j && (arg == n || command_end(at(s, t)))) return true;
  }
  return false;
}

}  // namespace

struct InputValidator::Patterns {
  // A pattern test: a compiled expression, or a linear scanner for a shape an expression would
  // test in more than linear time.
  struct Check {
    std::optional<boost::regex> re;
    bool (*scan)(std::string_view) = nullptr;
    // Bytes of which every match of `re` holds one (none given: always searched), and text every
    // match holds as it is. A value lacking them is not searched: most values of a body do.
    std::string_view needs_one_of, needs_text;
  };
  struct Family {
    const char* text;
    AttackType type;
    std::vector<Check> checks;
  };
  std::vector<Family> families;
};

// The four families, tried in order. The expressions have no nested repetition that can
// backtrack, so a search costs linear time; <script…>…</script>, <iframe…> and the <img>/<svg>
// handlers look only at the first candidate tag that can matter.
InputValidator::InputValidator() : patterns_(std::make_unique<Patterns>()) {
  using boost::regex;
  // "." does not cross a line end except where asked (the XSS family).
  const auto plain = regex::perl | regex::icase | regex::no_mod_s | regex::no_mod_m;
  const auto xss = regex::perl | regex::icase | regex::mod_s | regex::no_mod_m;
  using Check = Patterns::Check;
  auto re = [](const char* p, regex::flag_type flags, std::string_view needs_one_of = {},
               std::string_view needs_text = {}) { return Check{regex(p, flags), nullptr, needs_one_of, needs_text}; };
  auto scan = [](bool (*f)(std::string_view)) { return Check{std::nullopt, f, {}, {}}; };
  patterns_->families.push_back(
      {"Обнаружена попытка SQL injection",
       AttackType::sql_injection,
       {// Words of a statement may be parted by comments as well as blanks.
        re(R"(\bunion(?:\s|/\*[^*]*+\*/)++(?:(?:all|distinct)(?:\s|/\*[^*]*+\*/)++)?select\b)", plain),
        scan(sql_statement),
        // The value's own closing quote may be left to the statement it lands in ("' or '1'='1").
        re(R"(\bor\s++(?:1\s*+=\s*+1|'1'\s*+=\s*+'1|"1"\s*+=\s*+"1))", plain, "="),
        re(R"(;\s*+(?:drop\s++table|truncate\s++table|delete\s++from)\b)", plain, ";"),
        re(R"(\b(?:exec|execute)\s*+\(|\bsp_executesql\b)", plain, "(_"),
        // A comment mark ending the statement an injected quote or parenthesis closed.
        re(R"([)'"`;]\s*+(?:--|#|/\*|\*/))", plain, ")'\"`;")}});
  patterns_->families.push_back({"Обнаружена попытка XSS",
                                 AttackType::xss,
                                 {re(R"(\A(?>.*?<script)[^>]*+>.*?</script>)", xss, "<"),
                                  re(R"(javascript:)", xss, ":"), scan(handler_in_tag),
                                  re(R"(\A(?>.*?<iframe)[^>]*+>)", xss, "<"),
                                  re(R"((?:\A|>)(?>[^>]*?<img)[^>]*?onerror\s*+=)", xss, "<"),
                                  re(R"((?:\A|>)(?>[^>]*?<svg)[^>]*?onload\s*+=)", xss, "<")}});
  const auto exact = regex::perl | regex::no_mod_s | regex::no_mod_m;
  patterns_->families.push_back(
      {"Обнаружена попытка path traversal",
       AttackType::path_traversal,
       {re(R"(\.\./)", exact, "/", ".."), re(R"(\.\.\\)", exact, "\\", ".."), re(R"(\.\.%2f)", exact, "%", ".."),
        re(R"(\.\.%5c)", exact, "%", "..")}});
  patterns_->families.push_back({"Обнаружена попытка command injection",
                                 AttackType::command_injection,
                                 {scan(shell_command), re(R"(\b(?:system|shell_exec|passthru|popen)\()", plain, "(")}});
}

InputValidator::~InputValidator() = default;

ProtectionVerdict InputValidator::test_text(std::string_view text) const {
  // The match object of every search on this thread: a body's values take thousands of searches,
  // and one made per search allocates each time.
  thread_local boost::match_results<const char*> match;
  const char* const first = text.data();
  const char* const last = first + text.size();
  std::array<bool, 256> present{};
  for (unsigned char c : text) present[c] = true;
  auto may_match = [&present](std::string_view needs) {
    if (needs.empty()) return true;
    for (unsigned char c : needs)
      if (present[c]) return true;
    return false;
  };
  for (const auto& family : patterns_->families) {
    for (const auto& check : family.checks) {
      if (!check.scan && (!may_match(check.needs_one_of) ||
                          (!check.needs_text.empty() && text.find(check.needs_text) == std::string_view::npos)))
        continue;
      bool hit = false;
      try {
        hit = check.scan ? check.scan(text)
                         : boost::regex_search(first, last, match, *check.re, boost::match_default | boost::match_any);
      } catch (const std::exception& e) {
        // The matcher's complexity limit: counted as no match, and logged.
        log_.warning("Проверка шаблона прервана: %s", e.what());
      }
      if (hit) return ProtectionVerdict{false, family.text, family.type};
    }
  }
  return {};
}

ProtectionVerdict InputValidator::validate_input(const Json& value) const {
  if (value.is_null()) return {};
  std::string converted;
  if (!value.is_string()) converted = py_str(value);
  const std::string& text = value.is_string() ? value.get_ref<const std::string&>() : converted;
  auto verdict = test_text(text);
  if (!verdict.allowed) log_.warning("%s: %s", *verdict.error, first_chars(text, 100));
  return verdict;
}

namespace {

ProtectionVerdict refuse(std::string text, AttackType type) { return ProtectionVerdict{false, std::move(text), type}; }

// Entries of the top-level map name their key in the refusal; deeper maps and list items pass
// the value's refusal up as it is. The depth is the parser's (bounded when the body was read).
ProtectionVerdict walk(const InputValidator& v, const Json& map, bool top) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    const Json& value = it.value();
    if (value.is_object()) {
      auto r = walk(v, value, false);
      if (!r.allowed) return r;
    } else if (value.is_array()) {
      for (const auto& item : value) {
        auto r = item.is_object() ? walk(v, item, false) : v.validate_input(item);
        if (!r.allowed) return r;
      }
    } else {
      auto r = v.validate_input(value);
      if (!r.allowed) return top ? refuse(it.key() + ": " + *r.error, *r.attack_type) : r;
    }
  }
  return {};
}

}  // namespace

ProtectionVerdict InputValidator::validate_request_data(const Json& data) const {
  if (data.is_object()) return walk(*this, data, true);
  if (data.is_array()) {
    for (const auto& item : data) {
      auto r = item.is_object() ? walk(*this, item, false) : validate_input(item);
      if (!r.allowed) return r;
    }
    return {};
  }
  return validate_input(data);
}

}  // namespace qv::security
