/*
 * Parses TOML text into Json by recursive descent, with one cursor that moves forward through the
 * text. The main loop takes one statement at a time: a header selects the current table, a key
 * line writes into it, and the value functions call each other for nested arrays and inline
 * tables. Tables are reached and filled through find and add, which share an index and must be
 * used together. The first error throws TomlError with its line, so there is no partial result.
 */
#include "ops/toml_text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/hex.hpp"
#include "kernel/utf8.hpp"

namespace qv::ops {
namespace {

using Members = Json::object_t::Container;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json run() {
    // Checked once for the whole text, so the string functions can copy bytes above 0x7f without
    // looking at them.
    if (!valid_utf8(s_)) throw TomlError("TOML: текст не в кодировке UTF-8");
    Json root = Json::object();
    // Points into the tree. Key lines add only below this table, so the pointer holds until the
    // next header sets it again.
    Json* table = &root;
    // Header segments count towards the nesting limit: under [a.b] the line c.d = 1 parses its
    // value at depth 4.
    std::size_t table_depth = 0;
    while (true) {
      skip_blank_lines();
      if (eof()) break;
      if (peek() == '[') {
        const bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        ws();
        std::vector<std::string> path = key_path();
        ws();
        // Blanks are allowed around the path, but the two brackets of an array header must touch.
        if (!take(']') || (array && !take(']'))) fail("ожидалась ']'");
        table = array ? open_array_table(root, path) : open_table(root, path);
        table_depth = path.size();
      } else {
        key_value(*table, table_depth);
      }
      // A second statement on the same line is refused here.
      end_of_line();
    }
    return root;
  }

 private:
  // Lines are counted only when an error is raised, from the breaks before the cursor, so normal
  // parsing keeps no counter.
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i)
      if (s_[i] == '\n') ++line;
    throw TomlError("TOML, строка " + std::to_string(line) + ": " + what);
  }
  bool eof() const { return pos_ >= s_.size(); }
  // Past the end this gives a zero byte, so looking ahead needs no bounds test. A zero byte in the
  // text looks the same, which is why take and the loops also ask eof.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool take(char c) {
    if (peek() != c || eof()) return false;
    ++pos_;
    return true;
  }
  void ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  // Stops before the line feed and leaves it to the caller. A carriage return is let through, so a
  // comment can end in CR LF.
  void comment() {
    if (peek() != '#') return;
    while (!eof() && peek() != '\n') {
      const auto c = static_cast<unsigned char>(peek());
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) fail("управляющий символ в комментарии");
      ++pos_;
    }
  }
  // A carriage return on its own is not a line break.
  bool newline() {
    if (take('\n')) return true;
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }
  // Also consumes the blanks before the first statement it finds, so indented lines start at their
  // first character.
  void skip_blank_lines() {
    while (!eof()) {
      ws();
      comment();
      if (!newline()) return;
    }
  }
  // The last line may end with the text instead of a break.
  void end_of_line() {
    ws();
    comment();
    if (!eof() && !newline()) fail("лишний текст в конце строки");
  }
  // Blanks, comments and line breaks inside an array.
  void ws_array() {
    while (!eof()) {
      ws();
      comment();
      if (!newline()) return;
    }
  }

  // Also used to see where "true" and "false" end.
  static bool bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // A quoted key is one segment even with dots in it: a."b.c" has the segments a and b.c.
  std::string simple_key() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    const std::size_t start = pos_;
    while (!eof() && bare_char(peek())) ++pos_;
    if (pos_ == start) fail("ожидался ключ");
    return std::string(s_.substr(start, pos_ - start));
  }
  std::vector<std::string> key_path() {
    std::vector<std::string> path{simple_key()};
    while (true) {
      ws();
      if (!take('.')) return path;
      ws();
      // Tested before the segment is added, so a path has at most kTomlMaxDepth segments and is
      // never empty.
      if (path.size() >= kTomlMaxDepth) fail("слишком глубокая вложенность");
      path.push_back(simple_key());
    }
  }

  // ---- tables: member look-up through an index per object (ordered objects search linearly) ----
  Json* find(Json& obj, const std::string& key) {
    // Sees only what add has recorded; a member put into an object by other means would not be
    // found. The stored positions stay right because members are only appended, never removed.
    auto& idx = index_[&obj.get_ref<Json::object_t&>()];
    auto it = idx.find(key);
    if (it == idx.end()) return nullptr;
    return &static_cast<Members&>(obj.get_ref<Json::object_t&>())[it->second].second;
  }
  Json& add(Json& obj, const std::string& key, Json value) {
    auto& members = static_cast<Members&>(obj.get_ref<Json::object_t&>());
    auto& idx = index_[&obj.get_ref<Json::object_t&>()];
    // emplace changes nothing for a known key, so a repeated key is refused before a member is
    // appended.
    if (!idx.emplace(key, members.size()).second) fail("ключ '" + key + "' задан дважды");
    members.emplace_back(key, std::move(value));
    return members.back().second;
  }
  // The table a header segment leads through: an existing table, the last table of an array of
  // tables, or a new table.
  Json& descend(Json& obj, const std::string& key) {
    Json* child = find(obj, key);
    if (!child) return add(obj, key, Json::object());
    if (child->is_object()) return *child;
    // After [[a]] the header [a.b] opens b inside the last element of a. An array written as a
    // value is refused, even when it holds inline tables.
    if (child->is_array() && !child->empty() && child->back().is_object() && is_array_of_tables(*child))
      return child->back();
    fail("ключ '" + key + "' уже задан значением");
  }
  bool is_array_of_tables(Json& arr) { return arrays_of_tables_.count(&arr.get_ref<Json::array_t&>()) != 0; }
  Json* open_table(Json& root, const std::vector<std::string>& path) {
    Json* t = &root;
    for (const auto& k : path) t = &descend(*t, k);
    return t;
  }
  // Leading segments are followed as in a plain header; the last one names the array, and each
  // header appends an empty table. [[a]], x = 1, [[a]], x = 2 gives a = [{x: 1}, {x: 2}].
  Json* open_array_table(Json& root, const std::vector<std::string>& path) {
    Json* t = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) t = &descend(*t, path[i]);
    Json* arr = find(*t, path.back());
    if (!arr) {
      arr = &add(*t, path.back(), Json::array());
      // Marks the array as built by headers; only the presence of the entry is asked for.
      arrays_of_tables_.emplace(&arr->get_ref<Json::array_t&>(), true);
    } else if (!arr->is_array() || !is_array_of_tables(*arr)) {
      fail("ключ '" + path.back() + "' уже задан значением");
    }
    arr->push_back(Json::object());
    return &arr->back();
  }

  void key_value(Json& table, std::size_t depth) {
    std::vector<std::string> path = key_path();
    ws();
    if (!take('=')) fail("ожидался '='");
    ws();
    Json* t = &table;
    // a.b.c = 1 creates a and b where they are missing. Unlike a header, a dotted key does not
    // step into the last element of an array.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Json* child = find(*t, path[i]);
      if (!child) child = &add(*t, path[i], Json::object());
      else if (!child->is_object()) fail("ключ '" + path[i] + "' уже задан значением");
      t = child;
    }
    // The value is parsed before add looks at the key, so the cursor is already behind the value
    // when a repeated key is reported.
    add(*t, path.back(), value(depth + path.size()));
  }

  Json value(std::size_t depth) {
    // Arrays and inline tables raise the depth with each level, so this test also bounds the
    // recursion.
    if (depth > kTomlMaxDepth) fail("слишком глубокая вложенность");
    const char c = peek();
    if (c == '"') return basic_string();
    if (c == '\'') return literal_string();
    if (c == '[') return array(depth);
    if (c == '{') return inline_table(depth);
    // The character after the word is checked so that "trueish" is not read as true; it goes to
    // scalar, which refuses it.
    if (s_.substr(pos_, 4) == "true" && !bare_char(peek(4))) {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "false" && !bare_char(peek(5))) {
      pos_ += 5;
      return false;
    }
    return scalar();
  }

  Json array(std::size_t depth) {
    ++pos_;  // [
    Json out = Json::array();
    while (true) {
      // Checking for the bracket at the top of the loop accepts both an empty array and a comma
      // after the last element.
      ws_array();
      if (take(']')) return out;
      out.push_back(value(depth + 1));
      ws_array();
      if (take(']')) return out;
      if (!take(',')) fail("ожидалась ',' или ']'");
    }
  }

  Json inline_table(std::size_t depth) {
    ++pos_;  // {
    Json out = Json::object();
    ws();
    if (take('}')) return out;
    while (true) {
      ws();
      // Only blanks are skipped between members, so a line break there is an error, and so is a
      // comma before the closing brace, because a key must follow it.
      key_value(out, depth);
      ws();
      if (take('}')) return out;
      if (!take(',')) fail("ожидалась ',' или '}'");
    }
  }

  uint32_t hex_digits(int n) {
    uint32_t cp = 0;
    for (int i = 0; i < n; ++i) {
      const char c = peek();
      const int d = hex_value(c);
      if (d < 0) fail("неверная escape-последовательность");
      cp = cp * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("неверный код символа");
    return cp;
  }
  void check_char(char c, bool multiline) {
    // The cast keeps bytes of UTF-8 sequences from turning negative and looking like control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t' && !(multiline && (u == '\n' || u == '\r'))) || u == 0x7f)
      fail("управляющий символ в строке");
  }

  std::string basic_string() {
    // An empty string followed by something else has only two quotes together, so it is read as an
    // ordinary string that closes at once.
    const bool multi = s_.substr(pos_, 3) == "\"\"\"";
    pos_ += multi ? 3 : 1;
    if (multi) newline();  // a line break right after the opening quotes is dropped
    std::string out;
    while (true) {
      if (eof()) fail("незакрытая строка");
      const char c = peek();
      if (c == '"') {
        if (!multi) {
          ++pos_;
          return out;
        }
        // Fewer than three quotes are content and are appended below. Five at the end, as in
        // a""""", give a and two quotes.
        if (s_.substr(pos_, 3) == "\"\"\"") {
          pos_ += 3;
          // Up to two more quotes belong to the content.
          for (int i = 0; i < 2 && peek() == '"'; ++i, ++pos_) out += '"';
          return out;
        }
        out += c;
        ++pos_;
        continue;
      }
      if (c == '\\') {
        ++pos_;
        const char e = peek();
        ++pos_;
        switch (e) {
          case 'b': out += '\b'; break;
          case 't': out += '\t'; break;
          case 'n': out += '\n'; break;
          case 'f': out += '\f'; break;
          case 'r': out += '\r'; break;
          case 'e': out += '\x1b'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case 'u': qv::append_utf8(out, static_cast<char32_t>(hex_digits(4))); break;
          case 'U': qv::append_utf8(out, static_cast<char32_t>(hex_digits(8))); break;
          // The blanks may also stand between the backslash and the break, so "one \" followed by
          // an indented "two" gives "one two".
          default: {
            // A line-ending backslash in a multi-line string trims the break and the blanks after it.
            --pos_;
            if (!multi) fail("неверная escape-последовательность");
            ws();
            if (!newline()) fail("неверная escape-последовательность");
            while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
          }
        }
        continue;
      }
      check_char(c, multi);
      if (!multi && (c == '\n' || c == '\r')) fail("незакрытая строка");
      out += c;
      ++pos_;
    }
  }

  // Backslashes are copied as they are, so 'C:\tmp' keeps its backslash; the quote rules are those
  // of basic_string.
  std::string literal_string() {
    const bool multi = s_.substr(pos_, 3) == "'''";
    pos_ += multi ? 3 : 1;
    if (multi) newline();
    std::string out;
    while (true) {
      if (eof()) fail("незакрытая строка");
      const char c = peek();
      if (c == '\'') {
        if (!multi) {
          ++pos_;
          return out;
        }
        if (s_.substr(pos_, 3) == "'''") {
          pos_ += 3;
          for (int i = 0; i < 2 && peek() == '\''; ++i, ++pos_) out += '\'';
          return out;
        }
      } else {
        check_char(c, multi);
        if (!multi && (c == '\n' || c == '\r')) fail("незакрытая строка");
      }
      out += c;
      ++pos_;
    }
  }

  // Numbers, and dates or times kept as text.
  Json scalar() {
    const std::size_t start = pos_;
    // Collects the whole token first and decides afterwards what it is; a comma, bracket or
    // comment sign ends it.
    while (!eof()) {
      const char c = peek();
      const bool part = bare_char(c) || c == '+' || c == '.' || c == ':';
      // A date and a time may be separated by one blank.
      const bool date_gap = c == ' ' && pos_ - start == 10 && peek(1) >= '0' && peek(1) <= '9';
      if (!part && !date_gap) break;
      ++pos_;
    }
    const std::string t(s_.substr(start, pos_ - start));
    if (t.empty()) fail("ожидалось значение");
    // These words have none of the marks of a float and would otherwise go to stoll and be
    // refused.
    if (t == "inf" || t == "+inf") return std::numeric_limits<double>::infinity();
    if (t == "-inf") return -std::numeric_limits<double>::infinity();
    if (t == "nan" || t == "+nan" || t == "-nan") return std::numeric_limits<double>::quiet_NaN();
    // Dates and times are recognised by the place of their separators and returned before the
    // number rules, which would reject them.
    if (t.size() >= 10 && t[4] == '-' && t[7] == '-') return t;                        // date (and time)
    if (t.size() >= 8 && t[2] == ':' && t[5] == ':') return t;                         // local time
    std::string digits;
    bool underscore_ok = false;
    for (char c : t) {
      // An underscore must directly follow a digit and is dropped: 1_000 becomes 1000, while 1__0
      // and _1 fail. The letters a to f count as digits for the sake of 0xff_ff.
      if (c == '_') {
        if (!underscore_ok) fail("неверное число");
        underscore_ok = false;
        continue;
      }
      underscore_ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      digits += c;
    }
    if (t.back() == '_') fail("неверное число");
    std::size_t used = 0;
    try {
      int base = 10;
      std::string body = digits;
      if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        body = body.substr(2);
        // stoull accepts a minus sign and wraps the result around, so a sign after the prefix is
        // refused first.
        if (body.empty() || body[0] == '+' || body[0] == '-') fail("неверное число");
        const auto v = std::stoull(body, &used, base);
        // 0x1F gives 31. In 0b12 only one of two digits is used, so it fails, as does a value too
        // large for a signed 64-bit integer.
        if (used != body.size() || v > static_cast<unsigned long long>(INT64_MAX)) fail("неверное число");
        return static_cast<int64_t>(v);
      }
      // Hexadecimal numbers have already returned, so the E in 0xE is not taken for an exponent;
      // 1e3 becomes the double 1000.
      const bool is_float = body.find_first_of(".eE") != std::string::npos;
      if (!is_float) {
        const auto v = std::stoll(body, &used, 10);
        if (used != body.size()) fail("неверное число");
        return static_cast<int64_t>(v);
      }
      const double v = std::stod(body, &used);
      if (used != body.size()) fail("неверное число");
      return v;
    } catch (const std::logic_error&) {  // stoll/stod: no number, or out of range
      // Only the first 40 bytes are quoted, so a long token does not fill the message.
      fail("неверное значение '" + t.substr(0, 40) + "'");
    }
  }

  // A view of the caller's text, which has to outlive the parser; the returned Json holds its own
  // copies.
  std::string_view s_;
  std::size_t pos_ = 0;
  // For each object, by address, the position of every key in its member list.
  std::unordered_map<const void*, std::unordered_map<std::string, std::size_t>> index_;
  std::unordered_map<const void*, bool> arrays_of_tables_;  // by the array's storage, which never moves
};

}  // namespace

// Each text gets its own Parser, since the cursor and the indexes are never reset.
Json parse_toml_text(std::string_view text) { return Parser(text).run(); }

}  // namespace qv::ops
