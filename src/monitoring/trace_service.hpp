#pragma once
// What the admin panel shows of the tracer's store: a filtered search, one trace's details
// (span tree, figures, flame-graph and waterfall data) and a download as JSON or text.
// Stateless; read-only over the tracer.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::monitoring {

class Tracer;

struct TraceSearch {
  std::string trace_id;      // exact at 32 characters, else a case-blind part of the id
  std::string service_name;  // exact
  std::string status;        // some span has it, case-blind
  std::optional<double> min_duration, max_duration;  // milliseconds, inclusive
  std::optional<double> start_time, end_time;        // Unix seconds, inclusive; 0 is absent
  long long limit = 100;
};

struct TraceExport {
  std::string content_type;
  std::string content;
};

class TraceService {
 public:
  // Deepest span-tree level built: a longer chain of parents ends there (the flat lists keep
  // every span), so a crafted chain of parent ids cannot exhaust the stack.
  static constexpr std::size_t kMaxTreeDepth = 256;

  explicit TraceService(std::shared_ptr<const Tracer> tracer) : tracer_(std::move(tracer)) {}

  // {success, traces, total}; on failure also error, with no traces and total 0.
  Json search_traces(const TraceSearch& search) const;
  // The tracer's summary plus span_tree, metrics, flame_graph_data and waterfall_data; nothing
  // when the trace is not stored or the details cannot be built.
  std::optional<Json> get_trace_details(const std::string& trace_id) const;
  // "json" or "txt", compared case-blind; errors come back as text content.
  TraceExport export_trace(const std::string& trace_id, const std::string& format = "json") const;

  // The parts of the details, from the summary's spans.
  static Json span_tree(const Json& spans);
  static Json figures(const Json& spans);
  static Json flame_graph_data(const Json& spans);
  static Json waterfall_data(const Json& spans);
  // The text download's layout of the details.
  static std::string text_export(const Json& details);

 private:
  std::shared_ptr<const Tracer> tracer_;
};

}  // namespace qv::monitoring
