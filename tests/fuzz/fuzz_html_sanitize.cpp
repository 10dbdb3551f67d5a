// The cleaning of plugin-supplied HTML for admin pages: any bytes, in time linear in their
// length (the fuzzer's time-out catches a rescan per tag), and the result is never longer than
// the input, since every step only removes text or shortens a URL to "#".
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/html_sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  if (qv::sanitize_html(html).size() > size) __builtin_trap();
  return 0;
}
