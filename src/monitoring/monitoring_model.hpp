#pragma once
// The layered monitoring model: the severity and span-status vocabularies, metric points,
// alert rules (shared with the live alert manager) and alerts, the layered span and trace
// shapes, repository interfaces, and the stateless metrics, alert and trace services.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/repository.hpp"
#include "kernel/time_util.hpp"
#include "kernel/value_object.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring::model {

// Label name -> value, in the order given.
using Labels = std::vector<std::pair<std::string, std::string>>;
// A JSON object of texts as labels; throws std::invalid_argument for anything else (null: none).
Labels labels_from_json(const Json& labels);
Json labels_to_json(const Labels& labels);
// Whether every label of `required` is in `given` with the same value.
bool labels_match(const Labels& required, const Labels& given);

enum class AlertSeverity { info, warning, error, critical };
const char* to_text(AlertSeverity s);
// The severity of exactly that lower-case text, or nothing.
std::optional<AlertSeverity> alert_severity_from_text(std::string_view text);
// The same; throws std::invalid_argument "'<text>' is not a valid AlertSeverity" otherwise.
AlertSeverity parse_alert_severity(std::string_view text);

using monitoring::SpanStatus;
using monitoring::to_text;
std::optional<SpanStatus> span_status_from_text(std::string_view text);
// Throws std::invalid_argument "'<text>' is not a valid SpanStatus".
SpanStatus parse_span_status(std::string_view text);

// One value of a metric at a time.
class MetricPoint final : public ValueObject {
 public:
  // Throws std::invalid_argument "Metric name cannot be empty".
  MetricPoint(std::string name, double value, double timestamp, Labels labels = {});

  const std::string& name() const { return name_; }
  double value() const { return value_; }
  double timestamp() const { return timestamp_; }
  const Labels& labels() const { return labels_; }

  std::vector<Attribute> attributes() const override;  // name, value, timestamp, labels
  std::string type_name() const override { return "MetricPoint"; }

 private:
  std::string name_;
  double value_;
  double timestamp_;
  Labels labels_;
};

// A threshold over one metric's values.
class AlertRule {
 public:
  static constexpr const char* kConditions[] = {"gt", "lt", "eq", "gte", "lte"};
  static bool valid_condition(std::string_view condition);

  // Throws std::invalid_argument "Alert rule name cannot be empty", "Metric name cannot be
  // empty" or "Invalid condition: <condition>".
  AlertRule(std::string name, std::string metric_name, std::string condition, double threshold, AlertSeverity severity,
            bool enabled = true, std::optional<std::string> description = std::nullopt, Labels labels = {});

  const std::string& name() const { return name_; }
  const std::string& metric_name() const { return metric_name_; }
  const std::string& condition() const { return condition_; }
  double threshold() const { return threshold_; }
  AlertSeverity severity() const { return severity_; }
  bool enabled() const { return enabled_; }
  const std::optional<std::string>& description() const { return description_; }
  const Labels& labels() const { return labels_; }

  // False when disabled; else whether the value meets the condition against the threshold.
  bool evaluate(double value) const;
  // Enabled, for this metric, and, when both the rule and the sample have labels, every rule
  // label carried by the sample with the same value.
  bool applies_to(std::string_view metric_name, const Labels& labels) const;
  // name, metric_name, condition, threshold, severity, enabled, description, labels
  Json to_dict() const;

 private:
  std::string name_;
  std::string metric_name_;
  std::string condition_;
  double threshold_;
  AlertSeverity severity_;
  bool enabled_;
  std::optional<std::string> description_;
  Labels labels_;
};

// One raised alert.
struct Alert {
  std::string rule_name;
  std::string metric_name;
  double current_value = 0;
  double threshold = 0;
  AlertSeverity severity = AlertSeverity::warning;
  double timestamp = now_seconds();  // Unix seconds
  bool resolved = false;
  std::optional<double> resolved_at;
  std::optional<std::string> description;

  static double now_seconds();
  // An alert of the rule for this value, raised at `timestamp` (now when absent).
  static Alert of_rule(const AlertRule& rule, double value, std::optional<double> timestamp = std::nullopt);
  // Marks it resolved at `now` (Unix seconds; the current time when absent).
  Alert& resolve(std::optional<double> now = std::nullopt);
  // rule_name, metric_name, current_value, threshold, severity, timestamp, resolved,
  // resolved_at, description
  Json to_dict() const;
};

// The layered span: the tracer's fields with a derived duration in milliseconds.
struct Span {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::string name;
  std::string service_name;
  double start_time = 0;
  std::optional<double> end_time;
  SpanStatus status = SpanStatus::unset;
  Json attributes = Json::object();
  std::optional<std::string> error;

  std::optional<double> duration_ms() const;
  // trace_id, span_id, parent_span_id, name, service_name, start_time, end_time, status,
  // duration_ms, attributes, error
  Json to_dict() const;
};

struct Trace {
  std::string trace_id;
  std::string service_name;
  double start_time = 0;
  std::vector<Span> spans;

  // Seconds from the start to the latest end among the spans; 0 when none has ended.
  double duration() const;
  Json to_dict() const;  // trace_id, service_name, start_time, duration, spans
};

// Optional time bounds of the repository queries.
using TimeBound = std::optional<UtcTime>;

class MetricRepository : public Repository<MetricPoint, std::string> {
 public:
  virtual std::vector<MetricPoint> get_by_service(const std::string& service_name, TimeBound start_time = std::nullopt,
                                                  TimeBound end_time = std::nullopt) = 0;
  virtual std::vector<MetricPoint> get_by_metric_name(const std::string& metric_name,
                                                      TimeBound start_time = std::nullopt,
                                                      TimeBound end_time = std::nullopt) = 0;
};

class AlertRepository : public Repository<Alert, std::string> {
 public:
  virtual std::vector<Alert> get_active() = 0;
  virtual std::vector<Alert> get_by_service(const std::string& service_name) = 0;
};

class TraceRepository : public Repository<Trace, std::string> {
 public:
  virtual std::optional<Trace> get_by_trace_id(const std::string& trace_id) = 0;
  virtual std::vector<Trace> get_by_service(const std::string& service_name, TimeBound start_time = std::nullopt,
                                            TimeBound end_time = std::nullopt) = 0;
};

struct MetricsService {
  // performance and resources copied; custom_metrics only when given (an empty map counts).
  static Json build_summary_dto(const Json& performance, const Json& resources,
                                const std::optional<Json>& custom_metrics = std::nullopt);
  // The points inside the bounds (each inclusive, when given), earliest first (ties keep their
  // order), as {timestamp, value, labels}.
  static Json points_to_series(const std::vector<MetricPoint>& points, std::optional<double> start_time = std::nullopt,
                               std::optional<double> end_time = std::nullopt);
};

struct AlertService {
  // A new alert, raised at `now` (the current time when absent), for every rule that applies
  // and fires; keeps no state.
  static std::vector<Alert> evaluate_metric(const std::string& metric_name, double value,
                                            const std::vector<AlertRule>& rules, const Labels& labels = {},
                                            std::optional<double> now = std::nullopt);
  static Json alert_to_dto(const Alert& alert) { return alert.to_dict(); }
};

struct TraceService {
  // The trace of the span maps (the tracer's summary spans); nothing when there are none.
  static std::optional<Trace> build_trace(const std::string& trace_id, const Json& spans,
                                          const std::string& default_service_name = "gateway");
  static Json trace_to_summary_dto(const Trace& trace) { return trace.to_dict(); }
};

}  // namespace qv::monitoring::model
