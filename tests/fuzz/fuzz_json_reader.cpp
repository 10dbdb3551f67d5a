// The bounded JSON reader against Json::parse: within the nesting bound both read the same value
// (repeated keys included) or both refuse (text with a NUL byte: the reader refuses); past it the reader refuses, and throws when asked to
// throw. The first byte picks a smaller bound, so the edge of the bound is met at every depth.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t b = in.byte();
  const std::size_t bound = b < 128 ? kJsonMaxDepth : 1 + b % 16;
  const std::string_view text = in.rest();

  const auto got = read_json(text, bound);
  if (json_nesting_exceeds(text, bound)) {
    if (got) __builtin_trap();
    try {
      (void)read_json_or_throw(text, bound);
      __builtin_trap();
    } catch (const Json::exception&) {
      // A number too large can end the reading before the depth does: the parser's own error.
    }
    return 0;
  }
  // Json::parse stops at a NUL byte outside a string and ignores the rest; the reader refuses
  // any text with a NUL byte.
  const Json expected =
      text.find('\0') == std::string_view::npos ? Json::parse(text, nullptr, false) : Json(Json::value_t::discarded);
  if (expected.is_discarded() != !got) __builtin_trap();
  if (got && got->dump() != expected.dump()) __builtin_trap();
  return 0;
}
