#pragma once
// The use cases of the versioned monitoring API: metrics summary, history and series names over
// the collector; alert rules, active alerts and history over the alert manager; one trace and
// trace listings over the tracer. Each gives the reply map of its route.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "monitoring/monitoring_model.hpp"

namespace qv::monitoring {

class AlertManager;
class MetricsCollector;
class Tracer;

class GetMetricsSummaryUseCase {
 public:
  explicit GetMetricsSummaryUseCase(std::shared_ptr<MetricsCollector> metrics) : metrics_(std::move(metrics)) {}
  // {success, metrics: {performance, resources[, custom_metrics]}}
  Json execute() const;

 private:
  std::shared_ptr<MetricsCollector> metrics_;
};

// The series and time window of a history read.
struct HistoryWindow {
  std::vector<std::string> metric_names;
  double start_time = 0;
  double end_time = 0;
};

class GetMetricsHistoryUseCase {
 public:
  static constexpr double kDefaultSpan = 3600;  // seconds shown when no start is given

  GetMetricsHistoryUseCase(std::shared_ptr<MetricsCollector> metrics, std::shared_ptr<Clock> clock)
      : metrics_(std::move(metrics)), clock_(std::move(clock)) {}
  // No names: every existing series; the end defaults to now, the start to now minus an hour.
  HistoryWindow window(std::vector<std::string> metric_names, std::optional<double> start_time,
                       std::optional<double> end_time) const;
  // Name -> points, oldest first.
  Json history(const HistoryWindow& window) const;
  double now() const { return clock_->unix_seconds(); }
  // {success, history}
  Json execute(std::vector<std::string> metric_names = {}, std::optional<double> start_time = std::nullopt,
               std::optional<double> end_time = std::nullopt) const;

 private:
  std::shared_ptr<MetricsCollector> metrics_;
  std::shared_ptr<Clock> clock_;
};

class GetAvailableMetricsUseCase {
 public:
  explicit GetAvailableMetricsUseCase(std::shared_ptr<MetricsCollector> metrics) : metrics_(std::move(metrics)) {}
  Json execute() const;  // {success, metrics: [names]}

 private:
  std::shared_ptr<MetricsCollector> metrics_;
};

struct AlertRuleInput {
  std::string name;
  std::string metric_name;
  std::string condition;
  Json threshold = 0;  // a number or a text holding one
  std::string severity = "warning";
  bool enabled = true;
  std::optional<std::string> description;
  model::Labels labels;
};

class CreateAlertRuleUseCase {
 public:
  explicit CreateAlertRuleUseCase(std::shared_ptr<AlertManager> alerts) : alerts_(std::move(alerts)) {}
  // Throws ValidationError (name, metric_name, condition, severity, in that order), then
  // std::invalid_argument when the threshold is no number. {success, rule}
  Json execute(const AlertRuleInput& input) const;

 private:
  std::shared_ptr<AlertManager> alerts_;
};

class GetActiveAlertsUseCase {
 public:
  explicit GetActiveAlertsUseCase(std::shared_ptr<AlertManager> alerts) : alerts_(std::move(alerts)) {}
  Json execute() const;  // {success, alerts}

 private:
  std::shared_ptr<AlertManager> alerts_;
};

class GetAlertHistoryUseCase {
 public:
  explicit GetAlertHistoryUseCase(std::shared_ptr<AlertManager> alerts) : alerts_(std::move(alerts)) {}
  Json execute(long long limit = 100, std::optional<model::AlertSeverity> severity = std::nullopt) const;

 private:
  std::shared_ptr<AlertManager> alerts_;
};

class GetTraceUseCase {
 public:
  explicit GetTraceUseCase(std::shared_ptr<const Tracer> tracer) : tracer_(std::move(tracer)) {}
  // {success: true, trace} or {success: false, error: "Trace not found"}
  Json execute(const std::string& trace_id) const;

 private:
  std::shared_ptr<const Tracer> tracer_;
};

class SearchTracesUseCase {
 public:
  explicit SearchTracesUseCase(std::shared_ptr<const Tracer> tracer) : tracer_(std::move(tracer)) {}
  // The trace id filters only at exactly 32 characters. {success, traces}
  Json execute(const std::string& service_name = {}, const std::string& trace_id = {}, long long limit = 100) const;

 private:
  std::shared_ptr<const Tracer> tracer_;
};

// A number, or a text holding one, as a float; throws std::invalid_argument
// "could not convert string to float: '<text>'" (or "... must be a number" for other values).
double number_from_json(const Json& value, const char* what);

}  // namespace qv::monitoring
