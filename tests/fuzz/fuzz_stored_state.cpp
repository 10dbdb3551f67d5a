// Stored state and keys read back: the input as a state file, a stored state value and a key
// file (hostile or damaged files are refused, never crash); and the input as a value sent to
// the state routes: whatever the entry checks let in reads back the same from the database
// text and from the state file. A first byte from 128 up wraps the value in 500 to 515 more
// levels, so small inputs meet the nesting edge at every depth.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "security/encryption_key_manager.hpp"
#include "security/state_entry.hpp"

using namespace qv;
using namespace qv::security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t wrap = in.byte();
  const std::string_view text = in.rest();

  try {
    (void)read_state_file(text);
  } catch (const std::exception&) {
  }
  std::vector<EncryptionKeyManager::Entry> keys;
  try {
    EncryptionKeyManager::read_key_file(text, keys);
  } catch (const std::exception&) {
  }

  auto value = read_json(text);
  if (!value) return 0;
  if (wrap >= 128)
    for (int i = 0; i < 500 + wrap % 16; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(*value));
      *value = std::move(outer);
    }
  try {
    check_state_value(*value);
  } catch (const StateEntryError&) {
    return 0;
  }
  const auto stored = read_stored_state(stored_state_text(*value));
  if (!stored || *stored != *value) __builtin_trap();
  const Json state{{"key", *value}};
  if (read_state_file(state_file_text(state)) != state) __builtin_trap();
  return 0;
}
