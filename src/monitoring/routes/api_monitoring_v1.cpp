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

const Logger& log() {
  static const Logger l("monitoring.api_monitoring");
  return l;
}

// A text member of the rule body, blanks trimmed; anything but text fails the request.
std::string trimmed_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null() && !body.contains(key)) return {};
  if (!v.is_string()) throw std::runtime_error(std::string("'") + key + "' must be text");
  return std::string(strip_ascii_space(v.get_ref<const std::string&>()));
}

// A member that must be one of a few texts: anything but text reads as no valid choice.
std::string choice(const Json& body, const char* key, const char* def) {
  if (!body.contains(key)) return def;
  const Json& v = body[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

AlertRuleInput rule_input(const Json& body) {
  AlertRuleInput in;
  in.name = trimmed_text(body, "name");
  in.metric_name = trimmed_text(body, "metric_name");
  in.condition = choice(body, "condition", "");
  if (body.contains("threshold")) in.threshold = body["threshold"];
  in.severity = choice(body, "severity", "warning");
  if (body.contains("enabled")) in.enabled = json_truthy(body["enabled"]);
  if (const Json& d = json_member(body, "description"); !d.is_null())
    in.description = d.is_string() ? d.get<std::string>() : py_str(d);
  in.labels = model::labels_from_json(json_member(body, "labels"));
  return in;
}

void alert_routes(http::Blueprint& bp, const http::RouteGuards& g, const std::shared_ptr<AlertManager>& alerts) {
  auto active = std::make_shared<GetActiveAlertsUseCase>(alerts);
  auto history = std::make_shared<GetAlertHistoryUseCase>(alerts);
  auto create = std::make_shared<CreateAlertRuleUseCase>(alerts);

  bp.get("/alerts", http::guarded(g, {.refusal_key = "message"}, [active](http::RequestContext&) {
           return http::reply_or_500(log(), "Ошибка при получении алертов: ",
                                     [&] { return http::Response::json(active->execute()); });
         }),
         "alerts_active");

  bp.get("/alerts/history", http::guarded(g, {}, [history](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при получении истории алертов: ", [&] {
             const long long limit = http::query_int_opt(ctx, "limit").value_or(100);
             std::optional<model::AlertSeverity> severity;
             if (const std::string s = ctx.request().query.get("severity"); !s.empty()) {
               severity = model::alert_severity_from_text(s);
               if (!severity) return http::json_failure("Invalid severity", 400);
             }
             return http::Response::json(history->execute(limit, severity));
           });
         }),
         "alerts_history");

  bp.post("/alerts/rules", http::guarded(g, {}, [create](http::RequestContext& ctx) {
            return http::reply_or_500(log(), "Ошибка при создании правила алерта: ", [&] {
              try {
                return http::Response::json(create->execute(rule_input(http::json_object_body(ctx))));
              } catch (const ValidationError& e) {
                return http::json_failure(e.what(), 400);
              } catch (const std::invalid_argument& e) {  // the body, its labels or the threshold
                return http::json_failure(e.what(), 400);
              }
            });
          }),
          "alerts_rules_create");
}

void trace_routes(http::Blueprint& bp, const http::RouteGuards& g, const std::shared_ptr<const Tracer>& tracer) {
  auto get = std::make_shared<GetTraceUseCase>(tracer);
  auto search = std::make_shared<SearchTracesUseCase>(tracer);

  bp.get("/traces/<trace_id>", http::guarded(g, {.refusal_key = "message"}, [get](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при получении трейса: ", [&] {
             Json result = get->execute(ctx.param("trace_id"));
             const int status = result.value("success", false) ? 200 : 404;
             return http::Response::json(result, status);
           });
         }),
         "trace_get");

  bp.get("/traces", http::guarded(g, {.refusal_key = "message"}, [search](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при поиске трейсов: ", [&] {
             const auto& q = ctx.request().query;
             return http::Response::json(
                 search->execute(q.get("service"), q.get("trace_id"), http::query_int_opt(ctx, "limit").value_or(100)));
           });
         }),
         "traces_search");
}

}  // namespace

void register_api_monitoring_routes(http::Blueprint& bp, const MetricsHandlers& metrics,
                                    std::shared_ptr<AlertManager> alerts, std::shared_ptr<const Tracer> tracer) {
  bp.get("/metrics/summary", metrics.summary(/*versioned=*/true), "metrics_summary");
  bp.get("/metrics/history", metrics.history(), "metrics_history");
  bp.get("/metrics/available", metrics.available(), "metrics_available");
  alert_routes(bp, metrics.guards(), alerts);
  trace_routes(bp, metrics.guards(), tracer);
}

}  // namespace qv::monitoring
