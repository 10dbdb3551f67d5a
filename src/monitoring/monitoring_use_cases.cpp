/*
 * Turns requests of the monitoring API into calls on the collector, the alert manager and the
 * tracer, and wraps the results in reply maps with a success member. Most use cases pass straight
 * through; the exceptions are the history window, which fills in missing bounds, rule creation,
 * which checks its input before anything is added, and the trace lookup, which rebuilds a model
 * trace from the tracer's summary. They hold shared pointers to their sources and no state of
 * their own.
 */
#include "monitoring/monitoring_use_cases.hpp"

#include <stdexcept>

#include "kernel/domain_exception.hpp"
#include "kernel/number_text.hpp"
#include "monitoring/alert_manager.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring {

// Booleans are tested first and count as numbers: true gives 1.0 and false 0.0. `what` names the
// field in the message for null, arrays and objects; a text that does not parse is quoted instead.
double number_from_json(const Json& value, const char* what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (auto n = parse_decimal_number(text)) return *n;
    throw std::invalid_argument("could not convert string to float: '" + text + "'");
  }
  throw std::invalid_argument(std::string(what) + " must be a number");
}

Json GetMetricsSummaryUseCase::execute() const {
  Json summary = metrics_->get_metrics_summary();
  std::optional<Json> custom;
  // Copied only when the key exists, so that a summary without custom metrics yields a reply
  // without that member, while an empty map is still shown.
  if (summary.contains("custom_metrics")) custom = summary["custom_metrics"];
  return Json{{"success", true},
              {"metrics", model::MetricsService::build_summary_dto(json_member(summary, "performance"),
                                                                   json_member(summary, "resources"), custom)}};
}

HistoryWindow GetMetricsHistoryUseCase::window(std::vector<std::string> metric_names, std::optional<double> start_time,
                                               std::optional<double> end_time) const {
  // One clock reading serves both defaults, so the default window is exactly kDefaultSpan long: at
  // 10000 it runs from 6400 to 10000. The default start counts back from now, also when an end is
  // given.
  const double at = now();
  HistoryWindow w;
  w.metric_names = metric_names.empty() ? metrics_->get_available_history_metrics() : std::move(metric_names);
  w.end_time = end_time.value_or(at);
  w.start_time = start_time.value_or(at - kDefaultSpan);
  return w;
}

Json GetMetricsHistoryUseCase::history(const HistoryWindow& w) const {
  return metrics_->get_metrics_history(w.metric_names, w.start_time, w.end_time);
}

Json GetMetricsHistoryUseCase::execute(std::vector<std::string> metric_names, std::optional<double> start_time,
                                       std::optional<double> end_time) const {
  return Json{{"success", true}, {"history", history(window(std::move(metric_names), start_time, end_time))}};
}

Json GetAvailableMetricsUseCase::execute() const {
  return Json{{"success", true}, {"metrics", metrics_->get_available_history_metrics()}};
}

Json CreateAlertRuleUseCase::execute(const AlertRuleInput& in) const {
  if (in.name.empty()) throw ValidationError("name", "Rule name is required");
  if (in.metric_name.empty()) throw ValidationError("metric_name", "Metric name is required");
  if (!model::AlertRule::valid_condition(in.condition))
    throw ValidationError("condition", "Condition must be one of: gt, lt, eq, gte, lte");
  const auto severity = model::alert_severity_from_text(in.severity);
  if (!severity) throw ValidationError("severity", "Severity must be one of: info, warning, error, critical");
  // The threshold is converted while the rule is being built, so a bad one throws before the alert
  // manager is touched.
  model::AlertRule rule(in.name, in.metric_name, in.condition, number_from_json(in.threshold, "threshold"), *severity,
                        in.enabled, in.description, in.labels);
  // Must come before add_rule, because the rule is moved from there.
  Json dto = rule.to_dict();
  alerts_->add_rule(std::move(rule));
  return Json{{"success", true}, {"rule", std::move(dto)}};
}

Json GetActiveAlertsUseCase::execute() const {
  return Json{{"success", true}, {"alerts", alerts_->get_active_alerts()}};
}

Json GetAlertHistoryUseCase::execute(long long limit, std::optional<model::AlertSeverity> severity) const {
  return Json{{"success", true}, {"alerts", alerts_->get_alert_history(limit, severity)}};
}

Json GetTraceUseCase::execute(const std::string& trace_id) const {
  const Json summary = tracer_->get_trace_summary(trace_id);
  std::optional<model::Trace> trace;
  // A null summary means that the tracer has no such trace. Any other summary must contain
  // "spans", because operator[] on a const JSON object cannot add a missing key. An empty span
  // list also ends as "Trace not found".
  if (!summary.is_null())
    trace = model::TraceService::build_trace(trace_id, summary["spans"],
                                             summary.value("service_name", std::string("gateway")));
  if (!trace) return Json{{"success", false}, {"error", "Trace not found"}};
  return Json{{"success", true}, {"trace", model::TraceService::trace_to_summary_dto(*trace)}};
}

Json SearchTracesUseCase::execute(const std::string& service_name, const std::string& trace_id,
                                  long long limit) const {
  // Without any filter the full listing is used. Otherwise a trace id of another length than 32 is
  // passed on as empty: "abc" with a service name searches by the service alone.
  Json traces = service_name.empty() && trace_id.empty()
                    ? tracer_->get_all_traces(limit)
                    : tracer_->get_traces(service_name, trace_id.size() == 32 ? trace_id : std::string(), limit);
  return Json{{"success", true}, {"traces", std::move(traces)}};
}

}  // namespace qv::monitoring
