/*
 * Answers searches over the tracer's traces and turns a single trace into a tree, figures, chart
 * data and exported text. A search asks tracer_ for a window of entries, filters them and cuts the
 * result to the limit. Details start from the tracer's summary, whose span array is read by four
 * independent builders, and their results are added to that summary; export_trace renders those
 * details as JSON or text. Span times are taken as seconds: the figures stay in seconds, while the
 * charts and the text export use milliseconds. Exceptions caught here are logged and become an
 * error answer, an empty optional or an error text.
 */
#include "monitoring/trace_service.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring {

namespace {

// Built on first use, so it does not depend on the initialization order of globals in other source
// files.
const Logger& trace_log() {
  static const Logger l("monitoring.trace_service");
  return l;
}

// The first `limit` items; a negative limit drops that many from the end.
Json head(const Json& list, long long limit) {
  const auto n = static_cast<long long>(list.size());
  // With 5 items, a limit of 2 gives 2, -2 gives 3, and -7 gives 0 because the max stops the count
  // from going below zero.
  const long long end = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
  Json out = Json::array();
  for (long long i = 0; i < end; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return out;
}

// A text member, or `fallback` when absent, null or empty.
std::string text_or(const Json& m, std::string_view key, const char* fallback) {
  const Json& v = json_member(m, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  // An empty string gets here from the check above and takes the fallback too; other types, such
  // as a number, go on to py_str.
  if (v.is_null() || v.is_string()) return fallback;
  return py_str(v);
}

// A member as the text export writes it.
std::string shown(const Json& m, std::string_view key) { return py_str(json_member(m, key)); }

std::string two_places(double v) {
  char buf[64];
  // snprintf writes at most 63 characters and the terminator, so an enormous value is cut short
  // and cannot overrun buf.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Milliseconds of a span's duration in seconds (0 while it runs).
double duration_ms(const Json& span) { return json_number_or(span, "duration", 0) * 1000; }

// The conditions are joined by AND, and a criterion left empty or unset does not filter.
bool matches_search(const Json& entry, const TraceSearch& s) {
  // Ids shorter than 32 characters match as a case-insensitive substring; an id of exactly 32 was
  // already handed to the tracer by search_traces.
  if (!s.trace_id.empty() && s.trace_id.size() < 32) {
    const std::string id = utf8_lower(json_member(entry, "trace_id").get<std::string>());
    if (id.find(utf8_lower(s.trace_id)) == std::string::npos) return false;
  }
  if (!s.status.empty()) {
    const std::string wanted = utf8_lower(s.status);
    const Json& spans = json_member(entry, "spans");
    // One span with the wanted status is enough for the trace to match.
    if (!std::any_of(spans.begin(), spans.end(),
                     [&](const Json& sp) { return utf8_lower(text_or(sp, "status", "")) == wanted; }))
      return false;
  }
  // An entry without a numeric duration counts as 0, so a positive min_duration drops it. Both
  // bounds are inclusive.
  const double duration = json_number_or(entry, "duration", 0);
  if (s.min_duration && duration < *s.min_duration) return false;
  if (s.max_duration && duration > *s.max_duration) return false;
  const double start = json_number_or(entry, "start_time", 0);
  // A bound of 0 means no bound here, unlike the duration limits above, where 0 is a real value.
  if (s.start_time && *s.start_time != 0 && start < *s.start_time) return false;
  if (s.end_time && *s.end_time != 0 && start > *s.end_time) return false;
  return true;
}

// Indexes spans by parent id once, then builds nested nodes from a root by recursion. It holds a
// reference to the span array, which must outlive it.
class TreeBuilder {
 public:
  explicit TreeBuilder(const Json& spans) : spans_(spans), used_(spans.size(), false) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const Json& parent = json_member(spans[i], "parent_span_id");
      if (parent.is_string() && !parent.get_ref<const std::string&>().empty())
        children_[parent.get<std::string>()].push_back(i);
    }
  }

  Json build(std::size_t i, std::size_t depth) {
    // Marked before descending, so a span that names itself or a descendant as its parent is not
    // entered again and the recursion ends on cycles.
    used_[i] = true;
    const Json& s = spans_[i];
    Json children = Json::array();
    const Json& id = json_member(s, "span_id");
    // The root is at depth 1; a node at kMaxTreeDepth is still written but gets an empty children
    // list, which bounds the recursion and the nesting of the result.
    if (depth < TraceService::kMaxTreeDepth && id.is_string()) {
      if (auto it = children_.find(id.get<std::string>()); it != children_.end())
        for (std::size_t c : it->second)
          if (!used_[c]) children.push_back(build(c, depth + 1));
    }
    return Json{{"span_id", id},
                {"name", json_member(s, "name")},
                {"service_name", json_member(s, "service_name")},
                {"duration", json_member(s, "duration")},
                {"status", json_member(s, "status")},
                {"error", json_member(s, "error")},
                {"attributes", json_member(s, "attributes")},
                {"children", std::move(children)}};
  }

 private:
  const Json& spans_;
  std::vector<bool> used_;
  // Parent id to the indices of its spans, in input order, which is also the order of children in
  // the tree.
  std::unordered_map<std::string, std::vector<std::size_t>> children_;
};

// The earliest start among the spans, or nothing when none has one.
std::optional<double> origin(const Json& spans) {
  std::optional<double> first;
  for (const Json& s : spans) {
    const Json& v = json_member(s, "start_time");
    if (v.is_number() && (!first || v.get<double>() < *first)) first = v.get<double>();
  }
  return first;
}

}  // namespace

Json TraceService::search_traces(const TraceSearch& s) const {
  try {
    // A window of twice the limit, newest first; far-out limits are held to a sane size.
    const long long limit = std::clamp(s.limit, -(1LL << 40), 1LL << 40);
    const std::string exact = s.trace_id.size() == 32 ? s.trace_id : std::string();
    // Twice the limit leaves spare entries for the filter to drop. With a limit of 10, 20 are
    // requested; if 3 of them match, 3 are returned. The clamp above keeps this doubling from
    // overflowing.
    const Json entries = tracer_->get_traces(s.service_name, exact, limit * 2);
    Json kept = Json::array();
    for (const Json& e : entries)
      if (matches_search(e, s)) kept.push_back(e);
    Json traces = head(kept, limit);
    // Counted after the cut and before the move below empties the array, so it is the number of
    // traces returned, not of all matches.
    const std::size_t total = traces.size();
    return Json{{"success", true}, {"traces", std::move(traces)}, {"total", total}};
  } catch (const std::exception& e) {
    trace_log().error("Ошибка при поиске трейсов: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}, {"traces", Json::array()}, {"total", 0}};
  }
}

Json TraceService::span_tree(const Json& spans) {
  if (!spans.is_array() || spans.empty()) return Json::object();
  // The first span without a parent id becomes the root; if all have one, as when the real root
  // was not recorded, index 0 stands in. Spans not reachable from the root do not appear in the
  // tree.
  std::size_t root = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Json& parent = json_member(spans[i], "parent_span_id");
    if (!parent.is_string() || parent.get_ref<const std::string&>().empty()) {
      root = i;
      break;
    }
  }
  return TreeBuilder(spans).build(root, 1);
}

Json TraceService::figures(const Json& spans) {
  std::vector<double> durations;
  std::size_t errors = 0, oks = 0;
  std::vector<std::string> services;
  for (const Json& s : spans) {
    const Json& d = json_member(s, "duration");
    // Zero or missing durations, such as those of running spans, stay out of the average and
    // minimum but still count in total_spans. Durations 0.2, 0 and 0.4 give an average of 0.3 and
    // a minimum of 0.2.
    if (d.is_number() && d.get<double>() != 0) durations.push_back(d.get<double>());
    const std::string status = text_or(s, "status", "");
    errors += status == "error";
    oks += status == "ok";
    const Json& service = json_member(s, "service_name");
    if (service.is_string() && std::find(services.begin(), services.end(), service.get<std::string>()) == services.end())
      services.push_back(service.get<std::string>());
  }
  double max = 0, min = 0, avg = 0;
  if (!durations.empty()) {
    max = *std::max_element(durations.begin(), durations.end());
    min = *std::min_element(durations.begin(), durations.end());
    for (double d : durations) avg += d;
    avg /= static_cast<double>(durations.size());
  }
  // total_duration is the longest single span, not the sum, so overlapping spans are not counted
  // twice.
  return Json{{"total_spans", spans.size()}, {"total_duration", max}, {"avg_duration", avg},
              {"min_duration", min},         {"max_duration", max},   {"error_count", errors},
              {"ok_count", oks},             {"services", services}};
}

// A flat list in input order, with children left empty; nesting is given by span_tree. Starts are
// offsets from the earliest span: with an origin of 100.0, a start of 100.25 becomes 250. Without
// a numeric start_time in the spans the result is empty.
Json TraceService::flame_graph_data(const Json& spans) {
  Json out = Json::array();
  const auto zero = origin(spans);
  if (!zero) return out;
  for (const Json& s : spans) {
    const double ms = duration_ms(s);
    out.push_back(Json{{"name", text_or(s, "name", "unknown") + " (" + text_or(s, "service_name", "unknown") + ")"},
                       {"value", ms},
                       {"duration", ms},
                       {"start", (json_number_or(s, "start_time", 0) - *zero) * 1000},
                       {"status", text_or(s, "status", "unset")},
                       {"span_id", json_member(s, "span_id")},
                       {"children", Json::array()}});
  }
  return out;
}

Json TraceService::waterfall_data(const Json& spans) {
  Json out = Json::array();
  const auto zero = origin(spans);
  if (!zero) return out;
  std::vector<Json> entries;
  for (const Json& s : spans) {
    const double start = (json_number_or(s, "start_time", 0) - *zero) * 1000;
    const double ms = duration_ms(s);
    const Json& attributes = json_member(s, "attributes");
    entries.push_back(Json{{"span_id", json_member(s, "span_id")},
                           {"name", text_or(s, "name", "unknown")},
                           {"service_name", text_or(s, "service_name", "unknown")},
                           {"start", start},
                           {"duration", ms},
                           {"end", start + ms},
                           {"status", text_or(s, "status", "unset")},
                           {"error", json_member(s, "error")},
                           {"attributes", attributes.is_null() ? Json::object() : attributes}});
  }
  // Stable, so spans that start together keep their input order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Json& a, const Json& b) { return a["start"].get<double>() < b["start"].get<double>(); });
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

// Empty both when the tracer has no such trace and when building the parts fails; export_trace
// reports the two cases alike.
std::optional<Json> TraceService::get_trace_details(const std::string& trace_id) const {
  Json details = tracer_->get_trace_summary(trace_id);
  if (details.is_null()) return std::nullopt;
  try {
    const Json& spans = details["spans"];
    // All four parts are computed before the first is stored, because spans refers into details
    // and adding members may move what it refers to.
    Json tree = span_tree(spans);
    Json metrics = figures(spans);
    Json flame = flame_graph_data(spans);
    Json waterfall = waterfall_data(spans);
    details["span_tree"] = std::move(tree);
    details["metrics"] = std::move(metrics);
    details["flame_graph_data"] = std::move(flame);
    details["waterfall_data"] = std::move(waterfall);
    return details;
  } catch (const std::exception& e) {
    trace_log().error("Ошибка при получении деталей трейса: %s", e.what());
    return std::nullopt;
  }
}

std::string TraceService::text_export(const Json& d) {
  std::vector<std::string> lines{
      "Trace ID: " + shown(d, "trace_id"),
      "Service: " + text_or(d, "service_name", "unknown"),
      "Total Duration: " + two_places(json_number_or(d, "total_duration", 0) * 1000) + "ms",
      "Span Count: " + shown(d, "span_count"),
      "",
      "Spans:",
      std::string(80, '-'),
  };
  for (const Json& s : json_member(d, "spans")) {
    lines.push_back("  Span ID: " + shown(s, "span_id"));
    lines.push_back("    Name: " + shown(s, "name"));
    lines.push_back("    Service: " + shown(s, "service_name"));
    lines.push_back("    Duration: " + two_places(duration_ms(s)) + "ms");
    lines.push_back("    Status: " + shown(s, "status"));
    // The error line is written just for spans that have an error text.
    if (const std::string error = text_or(s, "error", ""); !error.empty()) lines.push_back("    Error: " + error);
    lines.emplace_back();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines, not after the last. As a span's block ends with an empty line,
    // the text ends in one newline when there are spans.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

TraceExport TraceService::export_trace(const std::string& trace_id, const std::string& format) const {
  const auto details = get_trace_details(trace_id);
  // Checked before the format, so an unknown format on a missing trace is still answered with "not
  // found".
  if (!details) return {"text/plain; charset=utf-8", "Trace " + trace_id + " not found"};
  try {
    const std::string f = utf8_lower(format);
    if (f == "json")
      return {"application/json", py_json_dumps(*details, PyJsonOptions{.ensure_ascii = false, .indent = 2})};
    if (f == "txt") return {"text/plain; charset=utf-8", text_export(*details)};
    // Thrown to reach the handler below, so an unsupported format is logged and returned as plain
    // text like other export failures.
    throw std::invalid_argument("Неподдерживаемый формат: " + format);
  } catch (const std::exception& e) {
    trace_log().error("Ошибка при экспорте трейса: %s", e.what());
    return {"text/plain; charset=utf-8", std::string("Ошибка экспорта: ") + e.what()};
  }
}

}  // namespace qv::monitoring
