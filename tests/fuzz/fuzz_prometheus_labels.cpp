// The Prometheus text writer: label values and help texts from outside (paths, service names)
// escaped so that each sample stays one line whose quoted values end where they should.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "monitoring/prometheus_text.hpp"

using namespace qv::monitoring;

namespace {

// The quoted value starting at out[i] (just after the opening quote): the index of its closing quote.
std::size_t closing_quote(const std::string& out, std::size_t i) {
  for (; i < out.size(); ++i) {
    if (out[i] == '\\') {
      ++i;
      if (i >= out.size() || (out[i] != '\\' && out[i] != '"' && out[i] != 'n')) __builtin_trap();
    } else if (out[i] == '"') {
      return i;
    }
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::string_view a = in.until('\0');
  const std::string_view b = in.until('\0');
  const std::string_view help = in.rest();

  std::string out;
  write_prom_sample(out, "qv_requests_total", {{"path", a}, {"service", b}}, 1.5, {"le", "0.25"});
  // One line: the three quoted values close in order and only " 1.5\n" follows.
  if (out.find('\n') != out.size() - 1) __builtin_trap();
  std::size_t i = out.find("{path=\"");
  if (i == std::string::npos) __builtin_trap();
  i = closing_quote(out, i + 7);
  if (out.compare(i, 10, "\",service=") != 0) __builtin_trap();
  i = closing_quote(out, i + 11);
  if (out.compare(i, 15, "\",le=\"0.25\"} 1.") != 0) __builtin_trap();

  std::string family;
  write_prom_family(family, "qv_requests_total", help, "counter");
  std::size_t lines = 0;
  for (char c : family) lines += c == '\n';
  if (lines != 2) __builtin_trap();
  return 0;
}
