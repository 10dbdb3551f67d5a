#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv {

struct PyJsonOptions {
  bool sort_keys = false;
  // Escape everything outside printable ASCII as \uXXXX; off writes UTF-8 as it is.
  bool ensure_ascii = true;
  // Pretty form: newline and this many blanks per level, "," between items (": " stays).
  std::optional<int> indent;
};

// JSON text exactly as the other runtime's default encoder writes it: ", " and ": " between
// items, lower-case \uXXXX escapes (surrogate pairs above U+FFFF), floats in shortest
// round-trip form ("1.0", "1e+16", "1e-05"), NaN and Infinity written bare. Invalid UTF-8 in
// strings becomes U+FFFD. Binary values throw std::invalid_argument.
std::string py_json_dumps(const Json& value, const PyJsonOptions& options = {});

// Just the float form (the other runtime's repr of a float).
std::string py_float_repr(double value);

// The other runtime's repr of a text: in single quotes, or in double quotes when the text holds
// a single quote and no double one; backslash, the chosen quote, \n, \r, \t and the other
// control bytes escaped (\xNN). Bytes from 0x80 up are kept as they are.
std::string py_text_repr(std::string_view s);
// The same, appended to `out`.
void append_py_text_repr(std::string& out, std::string_view s);

// The other runtime's str() and repr() of a value: None, True and False, integers, floats in
// shortest form (nan, inf, -inf), a text bare (str) or quoted (repr), lists and dicts with
// every item in repr form.
std::string py_str(const Json& v);
std::string py_repr(const Json& v);

}  // namespace qv
