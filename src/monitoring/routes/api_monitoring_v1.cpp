/*
 * Turns query strings, path parameters and JSON bodies into calls on the metrics, alert and trace
 * use cases, and their results into JSON responses. Registration builds one AlertDeps with the
 * alert and trace use cases, which the route table passes to those handlers; the metrics handlers
 * run over the table that MetricsHandlers supplies. A handler answers a refusal it expects, such
 * as an unknown severity, by itself, and leaves exceptions to the error handling named with its
 * route. A rule body goes through the text helpers into an AlertRuleInput before the create use
 * case sees it.
 */
#include "monitoring/routes/api_monitoring_v1.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/domain_exception.hpp"
#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"
#include "monitoring/monitoring_use_cases.hpp"
#include "monitoring/routes/metrics_handlers.hpp"

namespace qv::monitoring {

namespace {

// Built on the first call, which the language makes safe between threads, so no other static
// object's start-up order matters.
const Logger& alerts_log() {
  static const Logger l("monitoring.api_monitoring");
  return l;
}

// A text member of the rule body, blanks trimmed; anything but text fails the request.
std::string trimmed_text(const Json& body, const char* key) {
  // A missing key and an explicit null part ways here: without the key the result is empty text,
  // while {"name": null} fails the type check below.
  const Json& v = json_member(body, key);
  if (v.is_null() && !body.contains(key)) return {};
  if (!v.is_string()) throw std::runtime_error(std::string("'") + key + "' must be text");
  return std::string(strip_ascii_space(v.get_ref<const std::string&>()));
}

// A member that must be one of a few texts: anything but text reads as no valid choice.
std::string choice(const Json& body, const char* key, const char* def) {
  // The default stands in for a missing key alone. {"severity": 5} gives empty text, not
  // "warning", so a mistyped choice is not taken for the default.
  if (!body.contains(key)) return def;
  const Json& v = body[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

AlertRuleInput rule_input(const Json& body) {
  AlertRuleInput in;
  in.name = trimmed_text(body, "name");
  in.metric_name = trimmed_text(body, "metric_name");
  in.condition = choice(body, "condition", "");
  // Copied as raw Json, whatever its type; a missing key leaves the input's own initial value, as
  // with `enabled`.
  if (body.contains("threshold")) in.threshold = body["threshold"];
  in.severity = choice(body, "severity", "warning");
  if (body.contains("enabled")) in.enabled = json_truthy(body["enabled"]);
  // More lenient than the name: null counts as absent, and a number or list is turned into text
  // instead of failing the request.
  if (const Json& d = json_member(body, "description"); !d.is_null())
    in.description = d.is_string() ? d.get<std::string>() : py_str(d);
  in.labels = model::labels_from_json(json_member(body, "labels"));
  return in;
}

using http::RequestContext;
using http::Response;

// Made once at registration and shared by the requests of these routes, so the handlers keep no
// state of their own in it.
struct AlertDeps {
  std::shared_ptr<GetActiveAlertsUseCase> active;
  std::shared_ptr<GetAlertHistoryUseCase> history;
  std::shared_ptr<CreateAlertRuleUseCase> create;
  std::shared_ptr<GetTraceUseCase> trace;
  std::shared_ptr<SearchTracesUseCase> search;
};

Response active_alerts(AlertDeps& d, RequestContext&) { return Response::json(d.active->execute()); }

Response alert_history(AlertDeps& d, RequestContext& ctx) {
  const long long limit = http::query_int_opt(ctx, "limit").value_or(100);
  std::optional<model::AlertSeverity> severity;
  // An empty `severity` means no filter. An unknown one ends in 400, since going on with an empty
  // optional would return the unfiltered history.
  if (const std::string s = ctx.request().query.get("severity"); !s.empty()) {
    severity = model::alert_severity_from_text(s);
    if (!severity) return http::json_failure("Invalid severity", 400);
  }
  return Response::json(d.history->execute(limit, severity));
}

// The body is read and shaped before execute() is entered, so one that throws on the way creates
// no rule.
Response create_alert_rule(AlertDeps& d, RequestContext& ctx) {
  return Response::json(d.create->execute(rule_input(http::json_object_body(ctx))));
}

Response get_trace(AlertDeps& d, RequestContext& ctx) {
  Json result = d.trace->execute(ctx.param("trace_id"));
  // The status follows the result's own flag, and a result without the flag counts as not found;
  // the body is sent in both cases.
  const int status = result.value("success", false) ? 200 : 404;
  return Response::json(result, status);
}

Response search_traces(AlertDeps& d, RequestContext& ctx) {
  const auto& q = ctx.request().query;
  return Response::json(
      d.search->execute(q.get("service"), q.get("trace_id"), http::query_int_opt(ctx, "limit").value_or(100)));
}

}  // namespace

// Metrics, then alert, then trace routes.
void register_api_monitoring_routes(http::Blueprint& bp, const MetricsHandlers& metrics,
                                    std::shared_ptr<AlertManager> alerts, std::shared_ptr<const Tracer> tracer) {
  auto m = metrics.table(bp);
  // The summary stack also guards /alerts and both trace routes below, so a change to it reaches
  // them too; the histories, the series names and rule creation use the plain administrator stack.
  const http::Guards admin = metrics.admin_guards(), summary = metrics.summary_guards(/*versioned=*/true);
  m.get("/metrics/summary", "metrics_summary", summary, metrics_summary, kSummaryFailed);
  m.get("/metrics/history", "metrics_history", admin, metrics_history, kHistoryFailed);
  m.get("/metrics/available", "metrics_available", admin, metrics_available, kAvailableFailed);

  // Both pointers are copied into each use case: moving one into the first would leave null for
  // the next.
  auto deps = std::make_shared<AlertDeps>(AlertDeps{
      std::make_shared<GetActiveAlertsUseCase>(alerts), std::make_shared<GetAlertHistoryUseCase>(alerts),
      std::make_shared<CreateAlertRuleUseCase>(alerts), std::make_shared<GetTraceUseCase>(tracer),
      std::make_shared<SearchTracesUseCase>(tracer)});
  http::RouteTable<AlertDeps> t(bp, std::move(deps), alerts_log());
  // The body, its labels or the threshold refused: 400.
  const http::OnError rule_failed = http::OnError("Ошибка при создании правила алерта: ")
                                        .expecting(http::failure_for<ValidationError, std::invalid_argument>(400));
  t.get("/alerts", "alerts_active", summary, active_alerts, "Ошибка при получении алертов: ");
  t.get("/alerts/history", "alerts_history", admin, alert_history, "Ошибка при получении истории алертов: ");
  t.post("/alerts/rules", "alerts_rules_create", admin, create_alert_rule, rule_failed);
  t.get("/traces/<trace_id>", "trace_get", summary, get_trace, "Ошибка при получении трейса: ");
  t.get("/traces", "traces_search", summary, search_traces, "Ошибка при поиске трейсов: ");
}

}  // namespace qv::monitoring
