#pragma once
#include <cstddef>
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

// A number as the shortest decimal text that reads back the same value, in fixed notation
// (std::to_chars's; past 64 characters printf's "%f"), with ".0" added when it has no point:
// "1700000000.0", "1700000000.25". Written at out, which has room for kFixedTextRoom
// characters; returns the end.
inline constexpr std::size_t kFixedTextRoom = 400;
char* write_fixed_with_point(double value, char* out);

// A whole number in decimal, as std::to_chars writes it, at out (room for 20 characters, which
// may be written past the end); returns the end. Eight digits at a time in 32-bit steps:
// to_chars's two at a time in 64-bit steps costs about twice as much for long numbers.
char* write_decimal(std::uint64_t value, char* out);
char* write_decimal(std::int64_t value, char* out);

}  // namespace qv
