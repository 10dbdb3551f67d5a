#pragma once
// Base64 in the standard and the URL-safe alphabet.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class Base64Alphabet { standard, url };

// With padding unless `pad` is false.
std::string base64_encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::standard, bool pad = true);
// Padding is optional and blanks (space, tab, CR, LF) are skipped; any other character outside
// the alphabet, data after padding or a length no encoder makes gives nullopt.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace qv
