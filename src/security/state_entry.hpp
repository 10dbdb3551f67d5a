#pragma once
// One entry of the saved state: what a key and a value may be, and the two texts they are
// stored as (a value's JSON text in the database, the whole map in the state file). What the
// checks let in reads back the same from both.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kernel/json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::security {

// A key or value the store could not keep (too long a key, a key that is no UTF-8 text, too
// deep or too large a value). One such entry would make every later save fail, or the next load.
class StateEntryError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t kMaxStateKeyChars = 255;  // the key column
// The state file holds each value one level down, inside the map, and its reader stops at
// kJsonMaxDepth: a deeper value would make the whole file unreadable.
inline constexpr std::size_t kMaxStateValueDepth = kJsonMaxDepth - 1;
inline constexpr std::size_t kMaxStateValueBytes = 8 << 20;  // stored text; below the server's packet cap

void check_state_key(std::string_view key);
void check_state_value(const Json& value);

// The database column: the value's JSON text with ASCII escapes.
std::string stored_state_text(const Json& value);
// Nothing when the text is no JSON value (or nests deeper than the reader takes).
std::optional<Json> read_stored_state(std::string_view text);

// The state file: the whole map, indent 2, UTF-8 as it is.
std::string state_file_text(const Json& state);
// Throws for text that is no JSON object.
Json read_state_file(std::string_view text);

}  // namespace qv::security
