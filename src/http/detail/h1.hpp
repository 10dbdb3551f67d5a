#pragma once
// HTTP/1.x message heads read in place: the start line and the header fields as views over the
// bytes received, with nothing copied or allocated.
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/headers.hpp"

namespace qv::http::detail {

enum class HeadParse { complete, partial, invalid, too_large };

struct HeadView {
  // A request's method, target and version; a reply's version, status and reason.
  std::string_view start[3];
  std::size_t size = 0;  // bytes of the head, blank line included
};

inline bool is_tchar(unsigned char c) { return kTchar[c]; }

#if defined(__SSE2__)
// Whether every byte of the n (>= 1) bytes at p passes: pass(v) gives the mask of the lanes of
// v that do. The text is read a vector at a time; a short one fills a vector with overlapping
// copies of its bytes, so every lane holds one of them and nothing outside is read.
template <class Pass>
inline bool every_byte(const char* p, std::size_t n, Pass&& pass) {
  auto load8 = [](const char* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    return static_cast<long long>(w);
  };
  auto load4 = [](const char* q) {
    std::uint32_t w;
    std::memcpy(&w, q, 4);
    return static_cast<std::uint64_t>(w);
  };
  __m128i v;
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (pass(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) != 0xffff) return false;
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  } else if (n >= 8) {
    v = _mm_set_epi64x(load8(p + n - 8), load8(p));
  } else if (n >= 4) {
    v = _mm_set1_epi64x(static_cast<long long>(load4(p) | load4(p + n - 4) << 32));
  } else {
    auto at = [p](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    v = _mm_set1_epi32(static_cast<int>(at(0) | at(n / 2) << 8 | at(n - 1) << 16 | at(0) << 24));
  }
  return pass(v) == 0xffff;
}

// Lanes holding a letter, a digit or '-': what names and methods are made of almost always.
inline int plain_token_lanes(__m128i v) {
  auto below = [](__m128i x, char from, int span) {  // from <= x < from + span, as unsigned bytes
    const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - from)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + span)));
  };
  const __m128i letter = below(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i digit = below(v, '0', 10);
  const __m128i dash = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash));
}
#endif

inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
#if defined(__SSE2__)
  if (every_byte(s.data(), s.size(), plain_token_lanes)) return true;  // else the table decides
#endif
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Offset of the first of the 8 bytes at p that is a control byte (below 0x20) or DEL, or 8: the
// whole word tested at once (the lowest flag is exact: a borrow only reaches bytes above a match).
inline std::size_t first_control_byte(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  const std::uint64_t del = w ^ (kOnes * 0x7f);
  const std::uint64_t stop = ((w - kOnes * 0x20) & ~w & kHigh) | ((del - kOnes) & ~del & kHigh);
  return stop ? static_cast<std::size_t>(std::countr_zero(stop)) / 8 : 8;
}

// The end of the run of token characters from p on (end at most).
inline const char* token_end(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned plain = static_cast<unsigned>(plain_token_lanes(v));
    if (plain != 0xffff) {
      p += std::countr_zero(~plain);  // the first other byte: the table decides from there
      break;
    }
  }
#endif
  while (p < end && is_tchar(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first control byte (below 0x20) or DEL from p on, or end.
inline const char* control_byte(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
    if (const int stop = _mm_movemask_epi8(_mm_or_si128(low, del)))
      return p + std::countr_zero(static_cast<unsigned>(stop));
  }
#endif
  for (; end - p >= 8; p += 8)
    if (const std::size_t at = first_control_byte(p); at < 8) return p + at;
  while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) ++p;
  return p;
}

inline std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Bytes a header value may not hold: controls other than tab, and DEL. 1 for CR (which may end
// the line), 2 for the others.
inline constexpr std::array<unsigned char, 256> kValueStop = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\t'] = 0;
  t['\r'] = 1;
  t[0x7f] = 2;
  return t;
}();

// Parses the head at the start of `in` (at most max_bytes long) and calls field(name, value)
// for each header field, the value without surrounding blanks. Lines end with CRLF; folded
// lines, control characters and fields without a token name are invalid.
// `scanned`: bytes of `in` already known to hold no blank line (a head arriving in pieces is not
// searched again from its start).
template <class Field>
HeadParse parse_head(std::string_view in, std::size_t max_bytes, HeadView& head, Field&& field,
                     std::size_t scanned = 0) {
  // A head that came whole with nothing behind it (a request without a body, mostly) is read in
  // one pass: the lines before the blank line hold no CR or LF, so the first empty line met is
  // the first blank line, and every scan stops at the trailing one. Else the blank line is looked
  // for first: its absence or place decides before any line is read.
  const bool whole = in.size() <= max_bytes && in.ends_with("\r\n\r\n");
  std::size_t end = 0;
  if (!whole) {
    const std::size_t limit = in.size() < max_bytes + 4 ? in.size() : max_bytes + 4;
    end = in.substr(0, limit).find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end == std::string_view::npos) return in.size() > max_bytes ? HeadParse::too_large : HeadParse::partial;
    if (end + 4 > max_bytes) return HeadParse::too_large;
  }

  const char* const base = in.data();
  const char* const in_end = base + in.size();
  // The start line ends at its first control byte but a tab (DEL may stand in it too), which
  // must be the CR of a CRLF: a control byte in it makes the head invalid.
  const char* line_end = control_byte(base, in_end);
  while (*line_end == '\t' || *line_end == 0x7f) line_end = control_byte(line_end + 1, in_end);
  if (*line_end != '\r' || line_end[1] != '\n') return HeadParse::invalid;
  const std::size_t pos = static_cast<std::size_t>(line_end - base);
  // Three parts split at the first two blanks (the last may hold blanks). The first, a method,
  // is short: looked for byte by byte.
  std::size_t a = 0;
  while (a < pos && base[a] != ' ') ++a;
  if (a == pos || a == 0) return HeadParse::invalid;
  const std::size_t b = std::string_view(base, pos).find(' ', a + 1);
  head.start[0] = std::string_view(base, a);
  if (b == std::string_view::npos) {
    head.start[1] = std::string_view(base + a + 1, pos - a - 1);
    head.start[2] = std::string_view();
  } else {
    head.start[1] = std::string_view(base + a + 1, b - a - 1);
    head.start[2] = std::string_view(base + b + 1, pos - b - 1);
  }
  if (head.start[1].empty()) return HeadParse::invalid;

  // Each field line in one pass: the name up to the colon (token bytes only), then the value up
  // to the CR of its CRLF (no control byte but tab, no DEL). The head ends in CRLF CRLF, so
  // every scan below stops inside it.
  const char* p = base + pos + 2;
  const char* const last = base + end + 2;  // the blank line, when looked for
  for (;;) {
    if (whole) {
      if (p[0] == '\r' && p[1] == '\n') {
        end = static_cast<std::size_t>(p - base) - 2;
        break;
      }
    } else if (p >= last) {
      break;
    }
    const char* const name = p;
    p = token_end(p, in_end);
    if (*p != ':' || p == name) return HeadParse::invalid;
    const std::string_view name_view(name, static_cast<std::size_t>(p - name));
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const char* const value = p;
    // Up to the first control byte or DEL (the value's CR, or a tab: then on byte by byte).
    p = control_byte(p, in_end);
    while (kValueStop[static_cast<unsigned char>(*p)] == 0) ++p;
    if (kValueStop[static_cast<unsigned char>(*p)] == 2 || p[1] != '\n') return HeadParse::invalid;
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    field(name_view, std::string_view(value, static_cast<std::size_t>(value_end - value)));
    p += 2;
  }
  head.size = end + 4;
  return HeadParse::complete;
}

// Copies text to p and returns its end: a short text by a few fixed-size moves that may overlap,
// never reading or writing outside [text, text + size) and [p, p + size). Always inlined: a
// constant text becomes a store or two, and no call is paid per piece of a head.
[[gnu::always_inline]] inline char* put_text(char* p, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  auto move = [](char* d, const char* from, auto word) {
    std::memcpy(&word, from, sizeof word);
    std::memcpy(d, &word, sizeof word);
  };
  if (n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    move(p, s, std::uint64_t{});
    move(p + 8, s + 8, std::uint64_t{});
    move(p + n - 16, s + n - 16, std::uint64_t{});
    move(p + n - 8, s + n - 8, std::uint64_t{});
  } else if (n >= 8) {
    move(p, s, std::uint64_t{});
    move(p + n - 8, s + n - 8, std::uint64_t{});
  } else if (n >= 4) {
    move(p, s, std::uint32_t{});
    move(p + n - 4, s + n - 4, std::uint32_t{});
  } else if (n >= 2) {
    move(p, s, std::uint16_t{});
    move(p + n - 2, s + n - 2, std::uint16_t{});
  } else if (n == 1) {
    *p = *s;
  }
  return p + n;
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

// Whether a Transfer-Encoding value's last coding is chunked.
inline bool ends_in_chunked(std::string_view v) {
  if (auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  return iequals(trim_blanks(v), "chunked");
}

// The fields that frame a message, told by their length before their letters.
enum class FramingName { other, connection, content_length, transfer_encoding };
inline FramingName framing_name(std::string_view k) {
  switch (k.size()) {
    case 10: return iequals(k, "Connection") ? FramingName::connection : FramingName::other;
    case 14: return iequals(k, "Content-Length") ? FramingName::content_length : FramingName::other;
    case 17: return iequals(k, "Transfer-Encoding") ? FramingName::transfer_encoding : FramingName::other;
    default: return FramingName::other;
  }
}

// How a request's body is delimited and whether the connection stays open.
struct RequestFraming {
  bool chunked = false;
  std::uint64_t length = 0;
  bool keep_alive = true;
  unsigned hosts = 0;  // Host fields seen: an HTTP/1.1 request needs exactly one
};

// A Content-Length value: decimal digits only.
inline bool read_length(std::string_view v, std::uint64_t& n) {
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// The framing of a request (version 10 or 11) from its header fields. A body framed by anything
// but chunked (last), or by chunked and a length together, or by lengths that disagree, cannot
// be delimited safely: false, and the request is refused rather than guessed at.
template <class Fields>
bool read_request_framing(int version, const Fields& fields, RequestFraming& f) {
  bool has_length = false, has_coding = false;
  f.keep_alive = version == 11;
  for (const auto& [k, v] : fields) {
    switch (framing_name(k)) {
      case FramingName::transfer_encoding: {
        if (has_coding) return false;
        has_coding = true;
        std::string_view last = v;
        if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
        if (!iequals(trim_blanks(last), "chunked")) return false;
        f.chunked = true;
        break;
      }
      case FramingName::content_length: {
        std::uint64_t n = 0;
        if (!read_length(v, n) || (has_length && n != f.length)) return false;
        has_length = true;
        f.length = n;
        break;
      }
      case FramingName::connection:
        if (lists_token(v, "close")) f.keep_alive = false;
        else if (version == 10 && lists_token(v, "keep-alive")) f.keep_alive = true;
        break;
      case FramingName::other:
        if (k.size() == 4 && iequals(k, "Host")) ++f.hosts;
        break;
    }
  }
  return !(has_length && has_coding);
}

// A reply's status line: the status (100..999), or 0 when the version is not HTTP/1.0 or 1.1,
// or -1 when the status is not three digits.
inline int read_status_line(const HeadView& hv) {
  if (hv.start[0] != "HTTP/1.1" && hv.start[0] != "HTTP/1.0") return 0;
  const std::string_view code = hv.start[1];
  int status = 0;
  if (code.size() != 3 || std::from_chars(code.data(), code.data() + 3, status).ec != std::errc() || status < 100)
    return -1;
  return status;
}

// A reply head at the start of `in`, with parse_head's verdict, start line and fields, read in
// one pass when it has the usual shape: names checked by the token table, values eight bytes at
// a time. Anything else (a tab or stray CR in a value, a bad byte, a head not yet whole or too
// large) is handed to parse_head. field(i, name, value) gets the fields in order, i from 0;
// when parse_head takes over it starts again from 0. `fields`: how many there are.
template <class Field>
HeadParse parse_reply_head(std::string_view in, std::size_t max_bytes, HeadView& head, std::size_t& fields,
                           Field&& field) {
  auto by_parse_head = [&] {
    fields = 0;
    return parse_head(in, max_bytes, head, [&](std::string_view k, std::string_view v) { field(fields++, k, v); });
  };
  const char* const p = in.data();
  const std::size_t n = in.size();
  // The start line: split at the first two blanks; no control byte but a tab. The usual one,
  // "HTTP/1.x NNN reason", has its blanks at fixed places.
  std::size_t i = 0, a = std::string_view::npos, b = std::string_view::npos;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (n > 13 && std::memcmp(p, "HTTP/1.", 7) == 0 && digit(p[7]) && p[8] == ' ' && digit(p[9]) && digit(p[10]) &&
      digit(p[11]) && p[12] == ' ') {
    i = static_cast<std::size_t>(control_byte(p + 13, p + n) - p);
    if (i < n && p[i] == '\r') {
      a = 8;
      b = 12;
    }
  }
  if (a == std::string_view::npos) {  // any other line (a tab or DEL in the reason too): byte by byte
    for (i = 0;; ++i) {
      if (i >= n) return by_parse_head();
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == ' ') {
        if (a == std::string_view::npos) a = i;
        else if (b == std::string_view::npos) b = i;
      } else if (c < 0x20 && c != '\t') {
        break;
      }
    }
  }
  if (p[i] != '\r' || i + 1 >= n || p[i + 1] != '\n' || a == std::string_view::npos || a == 0) return by_parse_head();
  head.start[0] = std::string_view(p, a);
  head.start[1] = b == std::string_view::npos ? std::string_view(p + a + 1, i - a - 1) : std::string_view(p + a + 1, b - a - 1);
  head.start[2] = b == std::string_view::npos ? std::string_view() : std::string_view(p + b + 1, i - b - 1);
  if (head.start[1].empty()) return by_parse_head();

  std::size_t count = 0;
  std::size_t pos = i + 2;
  for (;;) {
    if (pos + 1 >= n) return by_parse_head();
    if (p[pos] == '\r') {
      if (p[pos + 1] != '\n' || pos + 2 > max_bytes) return by_parse_head();
      head.size = pos + 2;
      fields = count;
      return HeadParse::complete;
    }
    const std::size_t k = static_cast<std::size_t>(token_end(p + pos, p + n) - p);
    if (k == pos || k >= n || p[k] != ':') return by_parse_head();
    std::size_t v = k + 1;
    while (v < n && (p[v] == ' ' || p[v] == '\t')) ++v;
    const std::size_t e = static_cast<std::size_t>(control_byte(p + v, p + n) - p);
    // Only CR LF ends the value here; a tab, a lone CR or LF, a control byte: parse_head decides.
    if (e + 1 >= n || p[e] != '\r' || p[e + 1] != '\n') return by_parse_head();
    std::size_t ve = e;
    while (ve > v && p[ve - 1] == ' ') --ve;
    field(count++, std::string_view(p + pos, k - pos), std::string_view(p + v, ve - v));
    pos = e + 2;
  }
}

enum class BodyFraming { none, length, chunked, until_close };

struct ReplyFraming {
  BodyFraming body = BodyFraming::until_close;
  std::uint64_t length = 0;
  bool keep_alive = true;
};

// What a Connection value says: close, keep-alive, or neither (close wins when it lists both).
enum class ConnectionWord { none, close, keep_alive };
inline ConnectionWord connection_word(std::string_view v) {
  // The usual values, whole, before the list is split.
  if (v.size() == 10 && iequals(v, "keep-alive")) return ConnectionWord::keep_alive;
  if (v.size() == 5 && iequals(v, "close")) return ConnectionWord::close;
  if (lists_token(v, "close")) return ConnectionWord::close;
  return lists_token(v, "keep-alive") ? ConnectionWord::keep_alive : ConnectionWord::none;
}

// A reply's framing taken field by field as its head is parsed, so the fields are not walked
// again: add() each field in order, then done().
class ReplyFramingReader {
 public:
  void add(std::string_view k, std::string_view v) {
    if (bad_) return;
    switch (framing_name(k)) {
      case FramingName::transfer_encoding:
        // A body coded by anything after chunked, or not chunked at all, has no length of its own.
        coded_ = true;
        have_length_ = false;
        chunked_ = ends_in_chunked(v);
        break;
      case FramingName::content_length: {
        if (coded_) break;
        std::uint64_t n = 0;
        if (!read_length(v, n) || (have_length_ && n != length_)) {
          bad_ = true;
          break;
        }
        length_ = n;
        have_length_ = true;
        break;
      }
      case FramingName::connection:
        // HTTP/1.1 keeps the connection unless a field says close; HTTP/1.0 as the last field
        // that says either asks.
        switch (connection_word(v)) {
          case ConnectionWord::close:
            closed_ = true;
            last_ = ConnectionWord::close;
            break;
          case ConnectionWord::keep_alive:
            last_ = ConnectionWord::keep_alive;
            break;
          case ConnectionWord::none:
            break;
        }
        break;
      case FramingName::other:
        break;
    }
  }

  // The framing of a reply to `method`; false for a bad or conflicting Content-Length.
  bool done(std::string_view method, int status, bool http10, ReplyFraming& f) const {
    if (bad_) return false;
    f.keep_alive = http10 ? last_ == ConnectionWord::keep_alive : !closed_;
    f.length = length_;
    f.body = chunked_ ? BodyFraming::chunked : have_length_ ? BodyFraming::length : BodyFraming::until_close;
    if (iequals(method, "HEAD") || status == 204 || status == 304 || status < 200) {
      f.body = BodyFraming::none;
      if (status == 101) f.keep_alive = false;  // the connection now carries another protocol
    }
    return true;
  }

 private:
  std::uint64_t length_ = 0;
  bool chunked_ = false, coded_ = false, have_length_ = false, bad_ = false, closed_ = false;
  ConnectionWord last_ = ConnectionWord::none;
};

// The framing of a reply to `method` from its header fields; false for a bad or conflicting
// Content-Length. HTTP/1.0 keeps the connection only when asked to, 1.1 unless told to close.
template <class Fields>
bool read_reply_framing(std::string_view method, int status, bool http10, const Fields& fields, ReplyFraming& f) {
  ReplyFramingReader reader;
  for (const auto& [k, v] : fields) reader.add(k, v);
  return reader.done(method, status, http10, f);
}

// Checks a request head as its bytes arrive, so that a malformed one is refused at once rather
// than waited on (a client that stops sending would otherwise never hear why).
class HeadValidator {
 public:
  // False once the bytes so far (the whole head received, growing) cannot begin a valid head.
  bool feed(std::string_view in) {
    for (; pos_ < in.size(); ++pos_) {
      const unsigned char c = static_cast<unsigned char>(in[pos_]);
      if (cr_) {
        if (c != '\n') return false;
        cr_ = false;
        if (column_ == 0 && line_ > 0) return true;  // the blank line: the head is whole
        ++line_;
        column_ = 0;
        part_ = Part::name;
        continue;
      }
      if (c == '\r') {
        if (part_ != Part::value && part_ != Part::rest && !(part_ == Part::name && column_ == 0 && line_ > 0))
          return false;
        cr_ = true;
        continue;
      }
      if (c == '\n' || c == 0x7f || (c < 0x20 && c != '\t')) return false;
      switch (part_) {
        case Part::method:
          if (c == ' ') {
            if (column_ == 0) return false;
            part_ = Part::rest;
          } else if (!is_tchar(c)) {
            return false;
          }
          break;
        case Part::name:
          if (c == ':') {
            if (column_ == 0) return false;
            part_ = Part::value;
          } else if (!is_tchar(c)) {
            return false;  // a folded line starts with a blank
          }
          break;
        case Part::value:
        case Part::rest:
          break;
      }
      ++column_;
    }
    return true;
  }

 private:
  enum class Part { method, rest, name, value };
  std::size_t pos_ = 0, line_ = 0, column_ = 0;
  Part part_ = Part::method;
  bool cr_ = false;
};

// Undoes the chunked transfer coding of a body as its bytes arrive.
class ChunkedDecoder {
 public:
  enum class Result { more, done, invalid };

  // Takes what it can of `in` (the count in `used`) and appends the data to `out`; invalid for
  // a malformed coding or when `out` would pass max_out (too_large() then tells).
  Result feed(std::string_view in, std::size_t& used, std::string& out, std::uint64_t max_out) {
    used = 0;
    for (;;) {
      const std::string_view rest = in.substr(used);
      switch (state_) {
        case State::size_line: {
          const std::size_t eol = line_end(rest);
          if (eol == std::string_view::npos) return rest.size() > kMaxLine ? Result::invalid : Result::more;
          std::string_view digits = trim_blanks(rest.substr(0, eol).substr(0, rest.substr(0, eol).find(';')));
          std::uint64_t size = 0;
          auto r = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return Result::invalid;
#ifdef QV_FUZZ_PLANTED_FAULT
          // Test-only build: reads one byte past a size line with more than digits on it that
          // ends the input, so the fuzz stage can show that its target catches such a read.
          if (digits.size() < eol && eol + 2 == rest.size()) {
            volatile char past = rest.data()[eol + 2];
            (void)past;
          }
#endif
          used += eol + 2;
          left_ = size;
          state_ = size == 0 ? State::trailer : State::data;
          break;
        }
        case State::data: {
          if (rest.empty()) return Result::more;
          const std::size_t take = rest.size() < left_ ? rest.size() : static_cast<std::size_t>(left_);
          if (out.size() + take > max_out) {
            too_large_ = true;
            return Result::invalid;
          }
          out.append(rest.substr(0, take));
          used += take;
          left_ -= take;
          if (left_ == 0) state_ = State::data_end;
          break;
        }
        case State::data_end:
          if (rest.size() < 2) return Result::more;
          if (rest.substr(0, 2) != "\r\n") return Result::invalid;
          used += 2;
          state_ = State::size_line;
          break;
        case State::trailer: {
          const std::size_t eol = line_end(rest);
          if (eol == std::string_view::npos) return rest.size() > kMaxTrailer ? Result::invalid : Result::more;
          used += eol + 2;
          if (eol == 0) return Result::done;
          break;
        }
      }
    }
  }
  bool too_large() const { return too_large_; }

 private:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailer = 65536;
  enum class State { size_line, data, data_end, trailer };

  // Where the CRLF ending the line at the start of `rest` is, or npos. A line arriving over reads
  // comes back whole from its start each time: it is searched only past what was seen before.
  std::size_t line_end(std::string_view rest) {
    const std::size_t eol = rest.find("\r\n", line_seen_);
    line_seen_ = eol == std::string_view::npos && !rest.empty() ? rest.size() - 1 : 0;
    return eol;
  }

  State state_ = State::size_line;
  std::size_t line_seen_ = 0;  // bytes of the current line known to hold no CRLF
  std::uint64_t left_ = 0;
  bool too_large_ = false;
};

}  // namespace qv::http::detail
