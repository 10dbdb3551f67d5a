#pragma once
// ASCII case folding for header names and values, without a lowered copy.
#include <string_view>

namespace qv::http {

// ASCII case folding without the C locale's table look-up.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether text holds lower_word, compared with text folded to lower case.
bool contains_folded(std::string_view text, std::string_view lower_word);

}  // namespace qv::http
