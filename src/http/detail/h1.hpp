#pragma once
// HTTP/1.x message heads read in place: the start line and the header fields as views over the
// bytes received, with nothing copied or allocated.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace qv::http::detail {

enum class HeadParse { complete, partial, invalid, too_large };

struct HeadView {
  // A request's method, target and version; a reply's version, status and reason.
  std::string_view start[3];
  std::size_t size = 0;  // bytes of the head, blank line included
};

inline bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

inline std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Parses the head at the start of `in` (at most max_bytes long) and calls field(name, value)
// for each header field, the value without surrounding blanks. Lines end with CRLF; folded
// lines, control characters and fields without a token name are invalid.
template <class Field>
HeadParse parse_head(std::string_view in, std::size_t max_bytes, HeadView& head, Field&& field) {
  const std::size_t limit = in.size() < max_bytes + 4 ? in.size() : max_bytes + 4;
  const std::string_view window = in.substr(0, limit);
  const std::size_t end = window.find("\r\n\r\n");
  if (end == std::string_view::npos) return in.size() > max_bytes ? HeadParse::too_large : HeadParse::partial;
  if (end + 4 > max_bytes) return HeadParse::too_large;
  head.size = end + 4;

  std::size_t pos = in.find("\r\n");
  std::string_view line = in.substr(0, pos);
  // The start line: three parts split at the first two blanks (the last may hold blanks).
  const std::size_t a = line.find(' ');
  if (a == std::string_view::npos || a == 0) return HeadParse::invalid;
  const std::size_t b = line.find(' ', a + 1);
  head.start[0] = line.substr(0, a);
  head.start[1] = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  head.start[2] = b == std::string_view::npos ? std::string_view() : line.substr(b + 1);
  if (head.start[1].empty()) return HeadParse::invalid;
  for (unsigned char c : line)
    if (c < 0x20 && c != '\t') return HeadParse::invalid;

  pos += 2;
  while (pos < end + 2) {
    const std::size_t eol = in.find("\r\n", pos);
    line = in.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadParse::invalid;
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return HeadParse::invalid;
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return HeadParse::invalid;
    field(name, value);
  }
  return HeadParse::complete;
}

// Whether a comma-separated header value lists `word` (case-insensitively).
inline bool lists_token(std::string_view value, std::string_view word) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.size() == word.size()) {
      bool same = true;
      for (std::size_t i = 0; i < item.size() && same; ++i)
        same = (item[i] | 0x20) == (word[i] | 0x20);
      if (same) return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace qv::http::detail
