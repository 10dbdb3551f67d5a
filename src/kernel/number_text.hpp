#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// A whole number written as text, as int() of the other runtime reads it: blanks around it and
// one sign allowed, digits only otherwise; nullopt for anything else or a value outside int64.
std::optional<std::int64_t> parse_whole_number(std::string_view text);
// A decimal number written as text, as float() of the other runtime reads it: blanks around it,
// one sign, digits with a point and an exponent, or inf and nan; nullopt for anything else.
std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace qv
