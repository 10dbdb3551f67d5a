#pragma once
// UTF-8 well-formedness (no overlong forms, surrogates or code points above U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Length of the UTF-8 character that starts at s[i] (i < s.size()). For an ill-formed sequence
// `valid` is false and the length is that of its longest well-formed start, at least 1: the
// unit a decoder replaces with one U+FFFD.
std::size_t utf8_unit(std::string_view s, std::size_t i, bool& valid);

bool valid_utf8(std::string_view s);

// The number of characters of s (its lead bytes).
std::size_t utf8_length(std::string_view s);
// The first `chars` characters of s (counted by their lead bytes), never cut inside one.
std::string_view utf8_prefix(std::string_view s, std::size_t chars);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The text without ASCII white space (blank, tab, CR, LF, FF, VT) at either end.
std::string_view strip_ascii_space(std::string_view s);

// The text without its ill-formed units (what a decoder that ignores errors reads).
std::string utf8_drop_invalid(std::string_view s);
// The text with each ill-formed unit replaced by U+FFFD (what a replacing decoder reads).
std::string utf8_replace_invalid(std::string_view s);

// Lower case of the letters of the Latin (ASCII, Latin-1, Latin Extended-A), Greek and Cyrillic
// scripts, for case-blind searches of texts such as log lines; anything else is kept as it is.
std::string utf8_lower(std::string_view s);

}  // namespace qv
