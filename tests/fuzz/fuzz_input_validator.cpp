// The input validator over outside text: a request body's value tested on its own, and the
// same input read as a JSON body and walked. A test must answer, in linear time (a slow input
// shows as a libFuzzer time-out), and a value refused alone is refused under a top-level key
// with the key prefixed to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/json.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "security/input_validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::Json;
  static const bool quiet = (qv::set_logging_section(Json{{"level", "CRITICAL"}}), true);
  (void)quiet;
  static const qv::security::InputValidator validator;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto alone = validator.test_text(text);
  if (alone.allowed != !alone.error.has_value() || alone.allowed != !alone.attack_type.has_value()) __builtin_trap();
  // Only valid UTF-8 makes a JSON string value.
  Json value;
  try {
    value = Json(text);
    (void)value.dump();
  } catch (const std::exception&) {
    value = Json();
  }
  if (value.is_string()) {
    const auto keyed = validator.validate_request_data(Json{{"k", value}});
    if (keyed.allowed != alone.allowed) __builtin_trap();
    if (!keyed.allowed && (*keyed.error != "k: " + *alone.error || keyed.attack_type != alone.attack_type))
      __builtin_trap();
  }

  // The input as a body, read as request bodies are (nesting bounded): walked.
  const Json body = qv::read_json_or_discarded(text);
  if (!body.is_discarded()) (void)validator.validate_request_data(body);
  return 0;
}
