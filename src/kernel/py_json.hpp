#pragma once
#include <optional>
#include <string>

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

}  // namespace qv
