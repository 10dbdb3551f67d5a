// The trace headers of a forwarded request (traceparent, X-Trace-ID, X-Span-ID,
// X-Parent-Span-ID): read from the header lines of the input, then a span started in that
// context and the headers written for the upstream.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.hpp"
#include "http/headers.hpp"
#include "kernel/clock.hpp"
#include "monitoring/tracer.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A store per input: spans kept across inputs would look like leaks to every leak check.
  monitoring::Tracer tracer(Json::object(), std::make_shared<ManualClock>(), std::make_shared<SeededRandomSource>(1), 64);
  fuzz::Input in(data, size);
  http::Headers headers;
  while (!in.empty()) {
    const std::string_view line = in.until('\n');
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  const monitoring::TraceIds ids = tracer.extract_trace_context(headers);
  if (ids.trace_id.size() > monitoring::Tracer::kMaxIncomingIdLength ||
      ids.span_id.size() > monitoring::Tracer::kMaxIncomingIdLength)
    __builtin_trap();
  monitoring::TraceState current;
  auto span = tracer.start_span("fuzz", ids.trace_id, ids.span_id, Json::object(), &current);
  (void)tracer.inject_trace_context(current.trace_id, current.span_id, current.parent_span_id);
  if (span) tracer.end_span(span);
  return 0;
}
