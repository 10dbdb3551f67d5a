// Times and numbers as requests and stored rows spell them: ISO-8601 text that reads must read
// again, written back, to the same wall-clock fields and zone; the strftime-style reader and the
// decimal reader take any bytes.
#include <cstdint>
#include <string_view>

#include "kernel/number_text.hpp"
#include "kernel/time_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto t = qv::parse_isoformat(text)) {
    const auto again = qv::parse_isoformat(qv::isoformat(*t));
    if (!again || !(*again == *t)) __builtin_trap();
    (void)t->to_utc();
  }
  (void)qv::parse_utc(text, "%Y-%m-%d %H:%M:%S.%f");
  (void)qv::parse_decimal_number(text);
  return 0;
}
