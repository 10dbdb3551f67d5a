/*
 * Turns Json values into text in two styles: JSON for py_json_dumps, and the literal style of
 * py_str and py_repr. Both walk the value recursively, append to one output string and share
 * py_float_repr for finite floats. On the JSON path, Writer has strings decoded to code points and
 * escaped one by one; the repr path works on raw bytes. Nothing is kept between calls.
 */
#include "kernel/py_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "kernel/hex.hpp"
#include "kernel/utf8.hpp"

namespace qv {

namespace {

// The shifted values are not masked, so this relies on hex_digit using only the low four bits. The
// unit must fit in 16 bits; put_string splits larger code points first.
void put_u16(std::string& out, uint32_t unit) {
  out += "\\u";
  out.push_back(hex_digit(unit >> 12));
  out.push_back(hex_digit(unit >> 8));
  out.push_back(hex_digit(unit >> 4));
  out.push_back(hex_digit(unit));
}

// Decodes one code point at s[i]; invalid or truncated sequences give U+FFFD and consume one byte.
uint32_t next_code_point(const std::string& s, size_t& i) {
  const auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  uint32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Checked before the loop so that no byte past the end is read. As only one byte is consumed, a
  // text ending in E2 82 gives two U+FFFD, one for each byte.
  if (i + size_t(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = uint8_t(s[i + size_t(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 AF decodes to 0x2F, below 0x80, and is refused. Surrogates and
  // values above 0x10FFFF are not valid in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += size_t(len);
  return cp;
}

void put_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Control characters are escaped in both modes, since JSON forbids them raw; 0x7F is escaped
    // only under ensure_ascii.
    if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
      if (cp >= 0x10000) {
        // U+1F600 gives v = 0xF600, whose upper ten bits 0x3D and lower ten bits 0x200 become the
        // pair d83d, de00.
        const uint32_t v = cp - 0x10000;
        put_u16(out, 0xD800 | (v >> 10));
        put_u16(out, 0xDC00 | (v & 0x3FF));
      } else {
        put_u16(out, cp);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back('"');
}

// Builds the text of one value in out. It holds the options by reference, so they must outlive it.
struct Writer {
  const PyJsonOptions& opt;
  std::string out;

  // Called only when indent is set, as it dereferences it. A negative indent counts as zero: the
  // line break stays, without blanks.
  void newline(int depth) {
    out.push_back('\n');
    out.append(size_t(std::max(0, *opt.indent)) * size_t(depth), ' ');
  }

  void separator(bool first, int depth) {
    if (!opt.indent) {
      if (!first) out += ", ";
      return;
    }
    if (!first) out.push_back(',');
    newline(depth);
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
      case Json::value_t::number_float: out += py_float_repr(v.get<double>()); break;
      case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); break;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          separator(first, depth + 1);
          first = false;
          write(item, depth + 1);
        }
        if (opt.indent) newline(depth);
        out.push_back(']');
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        std::vector<Json::const_iterator> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
        // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
        if (opt.sort_keys)
          std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        out.push_back('{');
        bool first = true;
        for (const auto& it : items) {
          separator(first, depth + 1);
          first = false;
          put_string(out, it.key(), opt.ensure_ascii);
          out += ": ";
          write(it.value(), depth + 1);
        }
        if (opt.indent) newline(depth);
        out.push_back('}');
        break;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw std::invalid_argument("py_json_dumps: value has no JSON text");
    }
  }
};

}  // namespace

std::string py_float_repr(double value) {
  // NaN and the infinities have no digits or exponent for the parsing below, so they must leave
  // first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits, then laid out the way the other runtime's repr does.
  char buf[64];
  // 1234.5 comes out as 1.2345e+03, which the steps below take apart into the digits 12345 and exp
  // 3, so decpt is 4.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int decpt = exp + 1;  // value = 0.DIGITS x 10^decpt
  const int n = int(digits.size());
  // 1e16 has decpt 17 and 0.00001 has -4, so both get an exponent; 0.0001, with -3, is still
  // written out in full.
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(size_t(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    // 100.0 has the single digit 1 and decpt 3: two zeros fill up the integer part, and ".0" keeps
    // it recognizable as a float. Zero lands here too, as 0.0.
    out += digits;
    out.append(size_t(decpt - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, size_t(decpt));
    out.push_back('.');
    out.append(digits, size_t(decpt));
  }
  return out;
}

void append_py_text_repr(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  out.push_back(q);
  // Unsigned, because where char is signed the bytes from 0x80 up would be negative and be escaped
  // as control bytes.
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(hex_digit(c >> 4));
      out.push_back(hex_digit(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(q);
}

std::string py_text_repr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_py_text_repr(out, s);
  return out;
}

namespace {

// repr matters only for a text at the top: texts inside containers, keys included, are quoted
// either way, so py_str of ["a"] gives ['a'].
void append_py_value(std::string& out, const Json& v, bool repr) {
  switch (v.type()) {
    case Json::value_t::null: out += "None"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Handled here because py_float_repr spells these NaN and Infinity, the JSON way.
      if (std::isnan(d)) out += "nan";
      else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
      else out += py_float_repr(d);
      break;
    }
    case Json::value_t::string:
      if (repr) append_py_text_repr(out, v.get_ref<const std::string&>());
      else out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_py_value(out, item, true);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_py_text_repr(out, it.key());
        out += ": ";
        append_py_value(out, it.value(), true);
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values end here and get the library's own dump, where py_json_dumps
    // throws.
    default: out += v.dump(); break;
  }
}

}  // namespace

std::string py_str(const Json& v) {
  std::string out;
  append_py_value(out, v, false);
  return out;
}

std::string py_repr(const Json& v) {
  std::string out;
  append_py_value(out, v, true);
  return out;
}

std::string py_json_dumps(const Json& value, const PyJsonOptions& options) {
  Writer w{options, {}};
  w.write(value, 0);
  // A member is not moved implicitly on return; without the move the whole text would be copied.
  return std::move(w.out);
}

}  // namespace qv
