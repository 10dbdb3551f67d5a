/*
 * Holds the decision logic of the monitoring model: labels and enum texts to and from JSON, the
 * firing of alert rules, and the assembly of traces. A sample enters through
 * AlertService::evaluate_metric, which asks each rule applies_to and then evaluate, and turns a
 * hit into an Alert snapshot. Span maps enter through TraceService::build_trace, which replaces
 * wrongly typed members by defaults, whereas the constructors and parse functions throw
 * std::invalid_argument on bad input. The services keep no state, and the to_dict methods give the
 * JSON shapes that replies are built from.
 */
#include "monitoring/monitoring_model.hpp"

#include <algorithm>
#include <stdexcept>

#include "kernel/clock.hpp"

namespace qv::monitoring::model {

namespace {

// An absent value becomes an explicit null, so the to_dict methods that use this keep the key in
// their output.
Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Another JSON type gives nothing instead of throwing, which lets build_trace supply its own
// default with value_or.
std::optional<std::string> optional_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<double> optional_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

// Null means no labels, but a single value that is not text rejects the whole map: {"host": "a",
// "port": 80} throws because of the 80. Numbers are not turned into text.
Labels labels_from_json(const Json& labels) {
  Labels out;
  if (labels.is_null()) return out;
  if (!labels.is_object()) throw std::invalid_argument("Labels must be a map of texts");
  for (const auto& [k, v] : labels.items()) {
    if (!v.is_string()) throw std::invalid_argument("Labels must be a map of texts");
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

// Starts from an object so that no labels give {} and not null. A name that occurs twice in the
// list collapses to its last value.
Json labels_to_json(const Labels& labels) {
  Json out = Json::object();
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

// An empty `required` matches anything, and extra labels in `given` are ignored: {host: a} matches
// {host: a, env: x} but not {env: x}.
bool labels_match(const Labels& required, const Labels& given) {
  return std::all_of(required.begin(), required.end(), [&](const auto& r) {
    return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == r.first && g.second == r.second; });
  });
}

const char* to_text(AlertSeverity s) {
  switch (s) {
    case AlertSeverity::info: return "info";
    case AlertSeverity::warning: return "warning";
    case AlertSeverity::error: return "error";
    case AlertSeverity::critical: return "critical";
  }
  return "warning";
}

// Finds the severity by comparing with to_text, so the spelling lives in one place. A new
// enumerator must be added to this list as well as to the switch, or its text would not be
// recognised.
std::optional<AlertSeverity> alert_severity_from_text(std::string_view text) {
  for (auto s : {AlertSeverity::info, AlertSeverity::warning, AlertSeverity::error, AlertSeverity::critical})
    if (text == to_text(s)) return s;
  return std::nullopt;
}

AlertSeverity parse_alert_severity(std::string_view text) {
  if (auto s = alert_severity_from_text(text)) return *s;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid AlertSeverity");
}

std::optional<SpanStatus> span_status_from_text(std::string_view text) {
  for (auto s : {SpanStatus::ok, SpanStatus::error, SpanStatus::unset})
    if (text == to_text(s)) return s;
  return std::nullopt;
}

SpanStatus parse_span_status(std::string_view text) {
  if (auto s = span_status_from_text(text)) return *s;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid SpanStatus");
}

MetricPoint::MetricPoint(std::string name, double value, double timestamp, Labels labels)
    : name_(std::move(name)), value_(value), timestamp_(timestamp), labels_(std::move(labels)) {
  // Checks the member, because the parameter has already been moved from.
  if (name_.empty()) throw std::invalid_argument("Metric name cannot be empty");
}

std::vector<Attribute> MetricPoint::attributes() const {
  return {{"name", name_}, {"value", value_}, {"timestamp", timestamp_}, {"labels", labels_to_json(labels_)}};
}

bool AlertRule::valid_condition(std::string_view condition) {
  return std::find(std::begin(kConditions), std::end(kConditions), condition) != std::end(kConditions);
}

AlertRule::AlertRule(std::string name, std::string metric_name, std::string condition, double threshold,
                     AlertSeverity severity, bool enabled, std::optional<std::string> description, Labels labels)
    : name_(std::move(name)),
      metric_name_(std::move(metric_name)),
      condition_(std::move(condition)),
      threshold_(threshold),
      severity_(severity),
      enabled_(enabled),
      description_(std::move(description)),
      labels_(std::move(labels)) {
  if (name_.empty()) throw std::invalid_argument("Alert rule name cannot be empty");
  if (metric_name_.empty()) throw std::invalid_argument("Metric name cannot be empty");
  if (!valid_condition(condition_)) throw std::invalid_argument("Invalid condition: " + condition_);
}

// With threshold 90, a value of 90 fires gte, lte and eq but not gt or lt. A NaN value makes each
// of these comparisons false, so it fires nothing.
bool AlertRule::evaluate(double value) const {
  if (!enabled_) return false;
  if (condition_ == "gt") return value > threshold_;
  if (condition_ == "lt") return value < threshold_;
  // Exact floating-point equality without a tolerance: 0.1 + 0.2 does not equal a threshold of
  // 0.3.
  if (condition_ == "eq") return value == threshold_;
  if (condition_ == "gte") return value >= threshold_;
  return value <= threshold_;  // "lte": the constructor admits nothing else
}

bool AlertRule::applies_to(std::string_view metric_name, const Labels& labels) const {
  if (!enabled_ || metric_name_ != metric_name) return false;
  // Labels narrow a rule only when both sides have some: a rule for {host: a} applies to a sample
  // without labels but not to one labelled {host: b}.
  return labels_.empty() || labels.empty() || labels_match(labels_, labels);
}

Json AlertRule::to_dict() const {
  return Json{{"name", name_},
              {"metric_name", metric_name_},
              {"condition", condition_},
              {"threshold", threshold_},
              {"severity", to_text(severity_)},
              {"enabled", enabled_},
              {"description", optional_json(description_)},
              {"labels", labels_to_json(labels_)}};
}

// Also the default initializer of Alert::timestamp, so merely creating an Alert reads the system
// clock.
double Alert::now_seconds() { return Clock::system()->unix_seconds(); }

// Copies threshold, severity and description at the moment of firing, so the alert does not depend
// on the rule living on.
Alert Alert::of_rule(const AlertRule& rule, double value, std::optional<double> timestamp) {
  Alert a;
  a.rule_name = rule.name();
  a.metric_name = rule.metric_name();
  a.current_value = value;
  a.threshold = rule.threshold();
  a.severity = rule.severity();
  // Without a timestamp, the time set when `a` was constructed stays.
  if (timestamp) a.timestamp = *timestamp;
  a.description = rule.description();
  return a;
}

Alert& Alert::resolve(std::optional<double> now) {
  resolved = true;
  resolved_at = now ? *now : now_seconds();
  return *this;
}

Json Alert::to_dict() const {
  return Json{{"rule_name", rule_name},
              {"metric_name", metric_name},
              {"current_value", current_value},
              {"threshold", threshold},
              {"severity", to_text(severity)},
              {"timestamp", timestamp},
              {"resolved", resolved},
              {"resolved_at", optional_json(resolved_at)},
              {"description", optional_json(description)}};
}

// Start and end are in seconds, hence the factor: 12.0 to 12.5 gives 500. A span that is still
// open has no duration and shows null in to_dict.
std::optional<double> Span::duration_ms() const {
  if (!end_time) return std::nullopt;
  return (*end_time - start_time) * 1000;
}

Json Span::to_dict() const {
  return Json{{"trace_id", trace_id},
              {"span_id", span_id},
              {"parent_span_id", optional_json(parent_span_id)},
              {"name", name},
              {"service_name", service_name},
              {"start_time", start_time},
              {"end_time", optional_json(end_time)},
              {"status", to_text(status)},
              {"duration_ms", optional_json(duration_ms())},
              {"attributes", attributes},
              {"error", optional_json(error)}};
}

// Open spans are passed over: with start_time 10 and ends 12, 15 and none, the result is 5.
double Trace::duration() const {
  std::optional<double> last_end;
  for (const auto& s : spans)
    if (s.end_time && (!last_end || *s.end_time > *last_end)) last_end = s.end_time;
  return last_end ? *last_end - start_time : 0.0;
}

Json Trace::to_dict() const {
  Json list = Json::array();
  for (const auto& s : spans) list.push_back(s.to_dict());
  return Json{{"trace_id", trace_id},
              {"service_name", service_name},
              {"start_time", start_time},
              {"duration", duration()},
              {"spans", std::move(list)}};
}

Json MetricsService::build_summary_dto(const Json& performance, const Json& resources,
                                       const std::optional<Json>& custom_metrics) {
  Json dto{{"performance", performance}, {"resources", resources}};
  if (custom_metrics) dto["custom_metrics"] = *custom_metrics;
  return dto;
}

Json MetricsService::points_to_series(const std::vector<MetricPoint>& points, std::optional<double> start_time,
                                      std::optional<double> end_time) {
  std::vector<const MetricPoint*> kept;
  for (const auto& p : points) {
    if (start_time && p.timestamp() < *start_time) continue;
    if (end_time && p.timestamp() > *end_time) continue;
    kept.push_back(&p);
  }
  std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->timestamp() < b->timestamp(); });
  Json series = Json::array();
  for (const auto* p : kept)
    series.push_back(Json{{"timestamp", p->timestamp()}, {"value", p->value()}, {"labels", labels_to_json(p->labels())}});
  return series;
}

std::vector<Alert> AlertService::evaluate_metric(const std::string& metric_name, double value,
                                                 const std::vector<AlertRule>& rules, const Labels& labels,
                                                 std::optional<double> now) {
  // Reads the clock once, so that all alerts raised by one sample carry the same timestamp.
  const double at = now ? *now : Alert::now_seconds();
  std::vector<Alert> alerts;
  for (const auto& rule : rules)
    if (rule.applies_to(metric_name, labels) && rule.evaluate(value)) alerts.push_back(Alert::of_rule(rule, value, at));
  return alerts;
}

std::optional<Trace> TraceService::build_trace(const std::string& trace_id, const Json& spans,
                                               const std::string& default_service_name) {
  // Also guards the end of the function: with at least one span min_element cannot return end(),
  // so `first` can be dereferenced.
  if (!spans.is_array() || spans.empty()) return std::nullopt;
  Trace trace;
  trace.trace_id = trace_id;
  for (const Json& m : spans) {
    Span s;
    s.trace_id = trace_id;
    s.span_id = optional_text(json_member(m, "span_id")).value_or("");
    s.name = optional_text(json_member(m, "name")).value_or("");
    s.parent_span_id = optional_text(json_member(m, "parent_span_id"));
    s.service_name = optional_text(json_member(m, "service_name")).value_or(default_service_name);
    s.start_time = optional_number(json_member(m, "start_time")).value_or(0.0);
    s.end_time = optional_number(json_member(m, "end_time"));
    const auto status = optional_text(json_member(m, "status"));
    // An unknown status text falls back to unset; parse_span_status would throw here and the whole
    // trace would be lost.
    s.status = status ? span_status_from_text(*status).value_or(SpanStatus::unset) : SpanStatus::unset;
    const Json& attributes = json_member(m, "attributes");
    s.attributes = attributes.is_object() ? attributes : Json::object();
    s.error = optional_text(json_member(m, "error"));
    trace.spans.push_back(std::move(s));
  }
  // The earliest span gives the trace its start and its service name, whatever the order of the
  // input. On equal start times min_element returns the first one: starts 5, 3, 3 pick the second
  // span.
  const auto first = std::min_element(trace.spans.begin(), trace.spans.end(),
                                      [](const Span& a, const Span& b) { return a.start_time < b.start_time; });
  trace.start_time = first->start_time;
  trace.service_name = first->service_name;
  return trace;
}

}  // namespace qv::monitoring::model
