#pragma once
// Spans of forwarded requests and the trace headers (traceparent, X-Trace-ID, X-Span-ID,
// X-Parent-Span-ID). The current trace values of a request travel in a TraceState the caller
// owns (no thread-locals). The span store keeps the newest `max_traces` traces; a large store
// is split by trace id into shards with a lock each, so io threads seldom meet on one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class Headers;
}

namespace qv::monitoring {

enum class SpanStatus { ok, error, unset };
const char* to_text(SpanStatus s);

struct Span {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  std::string service_name;
  double start_time = 0;
  std::optional<double> end_time;
  SpanStatus status = SpanStatus::unset;
  Json attributes = Json::object();
  Json events = Json::array();
  std::string error;
  std::mutex* guard = nullptr;  // the lock of the store shard that holds the span

  Json to_json() const;
};

// The current trace values of one request.
struct TraceState {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
};

struct TraceIds {
  std::string trace_id;        // "" when absent
  std::string span_id;
  std::string parent_span_id;
};

class Tracer {
 public:
  static constexpr std::size_t kDefaultMaxTraces = 10000;
  // An incoming trace or span id longer than this counts as absent (a new trace starts), so
  // clients cannot make the store hold long texts.
  static constexpr std::size_t kMaxIncomingIdLength = 128;

  // config: the `tracing` section (enabled true, service_name "gateway", sample_rate 1.0, export).
  explicit Tracer(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                  std::shared_ptr<RandomSource> random = nullptr, std::size_t max_traces = kDefaultMaxTraces);

  bool enabled() const { return enabled_; }
  const std::string& service_name() const { return service_name_; }
  std::string generate_trace_id();
  std::string generate_span_id();

  // Nothing when tracing is off or the span is not sampled. Sets the current values in `current`.
  std::shared_ptr<Span> start_span(const std::string& name, const std::string& trace_id = {},
                                   const std::string& parent_span_id = {}, Json attributes = Json::object(),
                                   TraceState* current = nullptr);
  // Sets end time, status and error and merges the attributes (under the store's lock).
  void end_span(const std::shared_ptr<Span>& span, SpanStatus status = SpanStatus::ok, const std::string& error = {},
                const Json& attributes = Json::object());


  // Never fails or logs; an id over kMaxIncomingIdLength characters is left empty.
  TraceIds extract_trace_context(const http::Headers& headers) const;
  // traceparent, X-Trace-ID, X-Span-ID and, with a parent, X-Parent-Span-ID.
  std::vector<std::pair<std::string, std::string>> inject_trace_context(const std::string& trace_id,
                                                                        const std::string& span_id,
                                                                        const std::string& parent_span_id = {}) const;

  // Copies of the stored spans of a trace, or none.
  std::optional<std::vector<Span>> get_trace(const std::string& trace_id) const;
  // Stored traces (first seen first, then latest start first): {trace_id, service_name,
  // start_time, duration (ms), spans: [{span_id, name, service_name, start_time, end_time,
  // status, duration (ms)}]}; only spans of `service_name` when given, only `trace_id` when
  // given; the first `limit` (a negative limit drops that many from the end).
  Json get_traces(const std::string& service_name = {}, const std::string& trace_id = {}, long long limit = 100) const;
  Json get_all_traces(long long limit = 100) const { return get_traces({}, {}, limit); }
  // {trace_id, service_name, span_count, total_duration (s), statuses, spans}, or null for a
  // trace not in the store.
  Json get_trace_summary(const std::string& trace_id) const;
  // The current values of the request whose TraceState this is ("" when none).
  static const std::string& get_current_trace_id(const TraceState& s) { return s.trace_id; }
  static const std::string& get_current_span_id(const TraceState& s) { return s.span_id; }
  static const std::string& get_current_parent_span_id(const TraceState& s) { return s.parent_span_id; }
  std::size_t span_count() const;
  std::size_t trace_count() const;

 private:
  bool enabled_ = true;
  std::string service_name_ = "gateway";
  double sample_rate_ = 1.0;
  bool export_enabled_ = false;
  std::string export_endpoint_;
  std::string export_protocol_ = "jaeger";
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::size_t max_traces_;
  Logger log_{"monitoring.tracer"};

  // Each shard is a ring of trace slots, first seen first, with an index by trace id. A slot's
  // id text is never changed while it is indexed, so the index keys can view it.
  struct TraceSlot {
    std::string trace_id;
    std::uint64_t seen = 0;  // when first seen, across shards
    std::vector<std::shared_ptr<Span>> spans;
  };
  std::atomic<std::uint64_t> next_seen_{0};
  // Copies of the stored traces' spans, first seen first.
  std::vector<std::pair<std::string, std::vector<Span>>> stored_traces() const;
  struct Shard {
    mutable std::mutex mu;
    std::size_t capacity = 1;
    std::vector<TraceSlot> ring;
    std::size_t ring_start = 0;  // oldest slot
    std::size_t ring_used = 0;
    std::unordered_map<std::string_view, std::size_t> index;
    std::size_t spans = 0;
  };
  static constexpr std::size_t kShardedFrom = 4096;
  static constexpr std::size_t kShards = 64;
  std::vector<std::unique_ptr<Shard>> shards_;
  Shard& shard_for(std::string_view trace_id) const;

  void export_span(const Span& span) const;
  void end_span_with(const std::shared_ptr<Span>& span, SpanStatus status, const std::string& error,
                     std::vector<std::pair<std::string, Json>>&& attributes);
  friend class TraceContext;
};

// A scope around one span: starts it on construction, ends it on finish() or destruction
// (status error when the caller set it or when fail() was called, else ok).
class TraceContext {
 public:
  TraceContext(Tracer& tracer, const std::string& name, const std::string& trace_id = {},
               const std::string& parent_span_id = {}, Json attributes = Json::object(), TraceState* current = nullptr);
  ~TraceContext();
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  const std::shared_ptr<Span>& span() const { return span_; }
  // Attributes, status and error set by the code inside; applied when the span ends.
  void set_attribute(const std::string& key, Json value);
  void set_error(const std::string& text);  // status error with this text
  // The code inside failed with this text.
  void fail(const std::string& text);
  void finish();

 private:
  Tracer& tracer_;
  std::shared_ptr<Span> span_;
  std::vector<std::pair<std::string, Json>> pending_;  // attributes set inside, applied at the end
  bool error_set_ = false;
  bool failed_ = false;
  std::string error_;
  bool finished_ = false;
};

}  // namespace qv::monitoring
