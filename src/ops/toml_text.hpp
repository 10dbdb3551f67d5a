#pragma once
// TOML text to a tree, for configuration documents that services publish. Tables, arrays of
// tables, dotted and quoted keys, the four string forms, integers (decimal, hex, octal, binary),
// floats, booleans, arrays and inline tables; dates and times are kept as their text. Nesting
// is bounded and the cost is linear in the text.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::ops {

class TomlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kTomlMaxDepth = 64;

// The document as an object. Throws TomlError ("TOML, строка N: ...") for text that is not TOML,
// a key defined twice, or nesting deeper than kTomlMaxDepth.
Json parse_toml_text(std::string_view text);

}  // namespace qv::ops
