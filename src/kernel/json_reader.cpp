/*
 * Hands JSON text to the SDK's bounded reader and passes on its answer as an optional, an
 * exception or a discarded value. The depth scan works apart from it, on the raw characters, so it
 * also answers for text that is not JSON.
 */
#include "kernel/json_reader.hpp"

#include "sdk/bounded_json.hpp"

namespace qv {

std::optional<Json> read_json(std::string_view text, std::size_t max_depth) {
  return sdk::detail::read_json(text, max_depth);
}

Json read_json_or_throw(std::string_view text, std::size_t max_depth) {
  return sdk::detail::read_json_or_throw(text, max_depth);
}

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  // Both flags last across characters: in "a\"[" the escaped quote does not end the string, so the
  // bracket is not counted.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[[" returns true at the third bracket and the rest is not looked at.
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Any closer ends a level, whichever kind opened it; a stray one at depth 0 is skipped, so
      // the unsigned count cannot wrap.
      --depth;
    }
  }
  return false;
}

Json read_json_or_discarded(std::string_view text, std::size_t max_depth) {
  auto v = sdk::detail::read_json(text, max_depth);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}

}  // namespace qv
