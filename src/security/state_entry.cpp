/*
 * Checks what may enter the saved state and turns values and the whole map into text and back. The
 * two checks throw StateEntryError and change nothing, so a caller runs them before it stores the
 * entry. The size limit is measured on the same text that stored_state_text gives the database.
 */
#include "security/state_entry.hpp"

#include <utility>
#include <vector>

#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

namespace {

// Walks with its own stack, so deep input cannot exhaust the call stack. The root counts as level
// 1 and scalars add none: with limit 2, [[1]] passes and [[[]]] is too deep.
bool deeper_than(const Json& v, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [j, depth] = stack.back();
    stack.pop_back();
    if (!j->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *j) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

void check_state_key(std::string_view key) {
  if (utf8_length(key) > kMaxStateKeyChars) throw StateEntryError("Ключ состояния длиннее 255 символов");
  if (!valid_utf8(key)) throw StateEntryError("Ключ состояния не является текстом UTF-8");
}

void check_state_value(const Json& value) {
  if (deeper_than(value, kMaxStateValueDepth))
    throw StateEntryError("Значение состояния вложено глубже " + std::to_string(kMaxStateValueDepth) + " уровней");
  // Comes after the depth check, so only a value of bounded nesting is serialized.
  if (stored_state_text(value).size() > kMaxStateValueBytes) throw StateEntryError("Значение состояния больше 8 МиБ");
}

std::string stored_state_text(const Json& value) { return py_json_dumps(value); }

std::optional<Json> read_stored_state(std::string_view text) { return read_json(text); }

std::string state_file_text(const Json& state) {
  return py_json_dumps(state, PyJsonOptions{.ensure_ascii = false, .indent = 2});
}

Json read_state_file(std::string_view text) {
  Json loaded = read_json_or_throw(text);
  if (!loaded.is_object()) throw std::runtime_error("the state file holds no JSON object");
  return loaded;
}

}  // namespace qv::security
