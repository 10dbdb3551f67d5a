#pragma once
// Unicode-aware text steps of the public accounts (through ICU): trimming white space as
// users type it (no-break spaces included) and lower-casing addresses and passwords with the
// full case mappings. Input is UTF-8 (request JSON is always valid UTF-8).
#include <string>
#include <string_view>

namespace qv::identity {

// Without the White_Space characters at either end.
std::string trim_space(std::string_view text);
// The full lower-case mapping of every character (root locale).
std::string lower_case(std::string_view text);

}  // namespace qv::identity
