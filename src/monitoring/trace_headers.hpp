#pragma once
// The trace headers of a request: traceparent (version-trace-span-flags), X-Trace-ID, X-Span-ID
// and X-Parent-Span-ID, read from a client's request and written on the request upstream.
// The tracer offers them with its own sampled flag (Tracer::find_trace_context, ...).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {
class Headers;
}

namespace qv::monitoring {

struct TraceIds {
  std::string trace_id;        // "" when absent
  std::string span_id;
  std::string parent_span_id;
};

// The same as views into the headers they were found in.
struct TraceIdViews {
  std::string_view trace_id;
  std::string_view span_id;
  std::string_view parent_span_id;
};

namespace trace_headers {

// An incoming trace or span id longer than this counts as absent (a new trace starts), so
// clients cannot make the store hold long texts.
inline constexpr std::size_t kMaxIncomingIdLength = 128;

using FieldView = std::pair<std::string_view, std::string_view>;

// Never fails or logs; an id over kMaxIncomingIdLength characters is left empty.
TraceIds extract(const http::Headers& headers);
// The same as views, valid while `headers` are.
TraceIdViews find(const http::Headers& headers);
// traceparent (flags 01 when `sampled`), X-Trace-ID, X-Span-ID and, with a parent,
// X-Parent-Span-ID.
std::vector<std::pair<std::string, std::string>> inject(std::string_view trace_id, std::string_view span_id,
                                                        std::string_view parent_span_id, bool sampled);
// The same headers written into out's items from index `at` on (their strings keep their
// room), appended past its end; the index after the last one written.
std::size_t put(std::vector<std::pair<std::string, std::string>>& out, std::size_t at, std::string_view trace_id,
                std::string_view span_id, std::string_view parent_span_id, bool sampled);
// The same headers as views into the ids and `room`, which receives traceparent's value (it
// keeps its room from call to call); how many were put into `out`.
std::size_t put(std::span<FieldView, 4> out, std::string& room, std::string_view trace_id, std::string_view span_id,
                std::string_view parent_span_id, bool sampled);

}  // namespace trace_headers
}  // namespace qv::monitoring
