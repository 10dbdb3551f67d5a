/*
 * Cleans HTML text in five passes, each scanning the output of the one before and copying whatever
 * it does not match. The passes look for byte patterns and build no document tree, so a match may
 * also lie in plain text. Searches for a tag end or a closing tag that fail are remembered, which
 * keeps input with many unclosed tags from being scanned to the end again and again.
 */
#include "kernel/html_sanitize.hpp"

#include <array>

namespace qv {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ws(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1C && u <= 0x1F);
}

// Word characters; bytes of non-ASCII characters count as letters.
bool is_word(char c) {
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and would
  // fail the last test.
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `word` (lower case) at s[i], compared without regard to case.
bool at(std::string_view s, size_t i, std::string_view word) {
  // The first test must come first: the sizes are unsigned, so s.size() - i would wrap to a huge
  // number for an i past the end.
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != word[k]) return false;
  return true;
}

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// The end of the text counts as a boundary. This keeps "<scripts>" from being taken for a script
// tag, while "<script>" and "<script src" match.
bool boundary_after(std::string_view s, size_t i) { return i >= s.size() || !is_word(s[i]); }

// First '>' at or after `from`; once one search fails, every later one would too.
struct TagEndFinder {
  std::string_view s;
  size_t failed_from = npos;
  size_t operator()(size_t from) {
    // A start before failed_from is still searched, since a '>' may lie between the two.
    if (failed_from != npos && from >= failed_from) return npos;
    const size_t gt = s.find('>', from);
    if (gt == npos) failed_from = from;
    return gt;
  }
};

// Nearest "<" \s* "/" \s* "script" \s* ">" at or after `from`: [start, end), or npos.
std::pair<size_t, size_t> find_script_close(std::string_view s, size_t from) {
  for (size_t p = s.find('<', from); p != npos; p = s.find('<', p + 1)) {
    size_t k = skip_ws(s, p + 1);
    if (k >= s.size() || s[k] != '/') continue;
    k = skip_ws(s, k + 1);
    if (!at(s, k, "script")) continue;
    k = skip_ws(s, k + 6);
    // The end is one past the '>', so callers can continue there: "x</script >" searched from 0
    // gives {1, 11}.
    if (k < s.size() && s[k] == '>') return {p, k + 1};
  }
  return {npos, npos};
}

std::string remove_scripts(std::string_view s) {
  std::string out;
  TagEndFinder tag_end{s};
  bool closers_left = true;
  size_t i = 0;
  while (i < s.size()) {
    // Once closers_left is false, the rest of the text is copied without further searches.
    if (s[i] == '<' && closers_left) {
      const size_t name = skip_ws(s, i + 1);
      if (at(s, name, "script") && boundary_after(s, name + 6)) {
        const size_t gt = tag_end(name + 6);
        if (gt != npos) {
          const auto [start, end] = find_script_close(s, gt + 1);
          if (start != npos) {
            // Jumping past the closing tag without copying drops the element and its content:
            // "a<script>b</script>c" becomes "ac".
            i = end;
            continue;
          }
          closers_left = false;  // no later opening tag can find one either
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// \s+ on\w+ \s* = \s* quote ... same quote, the value on one line.
std::string remove_event_handlers(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_ws(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    // The whole run of blanks is taken at once and goes together with the attribute: `<a
    // onclick="x" id="y">` becomes `<a id="y">`.
    const size_t run_end = skip_ws(s, i);
    // At least one word character must follow "on", so ` on="x"` is kept.
    if (at(s, run_end, "on") && run_end + 2 < s.size() && is_word(s[run_end + 2])) {
      size_t k = run_end + 2;
      while (k < s.size() && is_word(s[k])) ++k;
      k = skip_ws(s, k);
      if (k < s.size() && s[k] == '=') {
        k = skip_ws(s, k + 1);
        if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
          // Stops at the matching quote or a newline, whichever comes first; on a newline the
          // attribute is kept as it is.
          const size_t end = s.find_first_of(std::string{s[k], '\n'}, k + 1);
          if (end != npos && s[end] == s[k]) {
            i = end + 1;
            continue;
          }
        }
      }
    }
    // No handler follows, so the blanks are copied unchanged. The run holds at least one
    // character, so the loop moves on.
    out.append(s.substr(i, run_end - i));
    i = run_end;
  }
  return out;
}

// (href|src) \s* = \s* quote \s* javascript: ... same quote on the line  ->  name="#"
std::string neutralise_script_urls(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Nothing is required before the name, which is why the "src" inside "data-src" matches too.
    size_t name_len = at(s, i, "href") ? 4 : at(s, i, "src") ? 3 : 0;
    if (name_len) {
      size_t k = skip_ws(s, i + name_len);
      if (k < s.size() && s[k] == '=') {
        k = skip_ws(s, k + 1);
        if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
          const char q = s[k];
          k = skip_ws(s, k + 1);
          if (at(s, k, "javascript:")) {
            // The search starts after the 11 characters of "javascript:".
            const size_t end = s.find_first_of(std::string{q, '\n'}, k + 11);
            if (end != npos && s[end] == q) {
              // The name is copied from the input to keep its letter case: `HREF = 'javascript:x'`
              // becomes `HREF="#"`.
              out.append(s.substr(i, name_len));
              out += "=\"#\"";
              i = end + 1;
              continue;
            }
          }
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Positions in this table also index no_closer_from in remove_embed_elements, so the two arrays
// must keep the same length.
constexpr std::array<std::string_view, 3> kEmbedTags = {"iframe", "object", "embed"};

// Index of the embed-like tag name at s[i] ("<" already seen), or -1.
int embed_tag_at(std::string_view s, size_t i) {
  for (size_t t = 0; t < kEmbedTags.size(); ++t)
    if (at(s, i, kEmbedTags[t]) && boundary_after(s, i + kEmbedTags[t].size())) return int(t);
  return -1;
}

// <name ...> ... </name \s*>, the nearest closing tag of the same name.
std::string remove_embed_elements(std::string_view s) {
  std::string out;
  TagEndFinder tag_end{s};
  // For each tag name, the position from which a search found no closing tag; later openings of
  // that name skip the search. It is kept per name because a missing "</object>" says nothing
  // about "</iframe>".
  std::array<size_t, 3> no_closer_from{npos, npos, npos};
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      const int t = embed_tag_at(s, i + 1);
      if (t >= 0) {
        const auto name = kEmbedTags[size_t(t)];
        const size_t gt = tag_end(i + 1 + name.size());
        if (gt != npos && (no_closer_from[size_t(t)] == npos || gt + 1 < no_closer_from[size_t(t)])) {
          size_t end = npos;
          for (size_t p = s.find("</", gt + 1); p != npos; p = s.find("</", p + 1)) {
            // The name must follow "</" directly, but blanks may stand before the '>'. A longer
            // name such as "</iframes>" fails at the '>' test.
            if (!at(s, p + 2, name)) continue;
            const size_t k = skip_ws(s, p + 2 + name.size());
            if (k < s.size() && s[k] == '>') {
              end = k + 1;
              break;
            }
          }
          if (end != npos) {
            i = end;
            continue;
          }
          no_closer_from[size_t(t)] = gt + 1;
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// <name .../>
std::string remove_self_closing_embeds(std::string_view s) {
  std::string out;
  TagEndFinder tag_end{s};
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      const int t = embed_tag_at(s, i + 1);
      if (t >= 0) {
        const size_t name_end = i + 1 + kEmbedTags[size_t(t)].size();
        const size_t gt = tag_end(name_end);
        // The '/' must stand directly before the '>': `<embed/>` is dropped, while `<embed>` is
        // copied.
        if (gt != npos && gt > name_end && s[gt - 1] == '/') {
          i = gt + 1;
          continue;
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::string sanitize_html(std::string_view html) {
  if (html.empty()) return {};
  std::string text = remove_scripts(html);
  // Each pass returns a finished new string before `text` is overwritten, so the view it reads
  // stays valid throughout.
  text = remove_event_handlers(text);
  text = neutralise_script_urls(text);
  // Runs before the self-closing pass so that `<iframe/>x</iframe>` goes as a whole; the other way
  // round, "x</iframe>" would be left behind.
  text = remove_embed_elements(text);
  return remove_self_closing_embeds(text);
}

}  // namespace qv
