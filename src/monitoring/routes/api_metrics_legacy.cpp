#include "monitoring/routes/api_metrics_legacy.hpp"

#include <cmath>

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/csv_text.hpp"
#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "monitoring/monitoring_use_cases.hpp"
#include "monitoring/routes/metrics_handlers.hpp"

namespace qv::monitoring {

namespace {

const Logger& log() {
  static const Logger l("monitoring.api_metrics");
  return l;
}

std::string labels_text(const Json& labels) {
  std::string out;
  if (!labels.is_object()) return out;
  for (const auto& [k, v] : labels.items()) {
    if (!out.empty()) out += ',';
    out += k + "=" + py_str(v);
  }
  return out;
}

}  // namespace

std::string history_csv(const Json& history) {
  std::string out = csv_row({"Metric", "Timestamp", "Value", "Labels"});
  for (const auto& [name, points] : history.items())
    for (const Json& p : points)
      out += csv_row({name, local_isoformat(from_unix_seconds(json_number_or(p, "timestamp", 0))),
                      py_str(json_member(p, "value")), labels_text(json_member(p, "labels"))});
  return out;
}

void register_api_metrics_legacy_routes(http::Blueprint& bp, const MetricsHandlers& handlers) {
  bp.get("/metrics/summary", handlers.summary(/*versioned=*/false), "api_metrics_summary_legacy");
  bp.get("/admin/metrics/history", handlers.history(), "api_metrics_history_legacy");

  bp.get("/admin/metrics/export",
         http::guarded(handlers.guards(), {}, [uc = handlers.history_use_case()](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при экспорте метрик: ", [&] {
             const std::string format = ctx.request().query.get("format", "json");
             HistoryQuery q = history_query(ctx);
             const HistoryWindow w = uc->window(std::move(q.metric_names), q.start_time, q.end_time);
             Json history = uc->history(w);
             if (format != "csv")
               return http::Response::json(Json{{"success", true},
                                                {"metrics", std::move(history)},
                                                {"start_time", w.start_time},
                                                {"end_time", w.end_time}});
             const auto now = static_cast<long long>(std::floor(uc->now()));
             return http::Response::text(history_csv(history), 200, "text/csv; charset=utf-8")
                 .header("Content-Disposition", "attachment; filename=metrics_export_" + std::to_string(now) + ".csv");
           });
         }),
         "api_metrics_export_legacy");

  bp.get("/admin/metrics/available", handlers.available(), "api_metrics_available_legacy");
}

}  // namespace qv::monitoring
