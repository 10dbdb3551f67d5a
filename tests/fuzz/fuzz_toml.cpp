// The TOML reader of the configuration files services publish: any text either is refused with
// TomlError or gives an object that writes out as JSON and reads back.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "ops/toml_text.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string text(in.rest());
  Json doc;
  try {
    doc = ops::parse_toml_text(text);
  } catch (const ops::TomlError&) {
    return 0;
  }
  if (!doc.is_object()) __builtin_trap();
  const std::string written = doc.dump();  // throws (and so fails) on text that is not UTF-8
  if (!read_json(written)) __builtin_trap();
  return 0;
}
