/*
 * Mounts the metrics summary, history, export and available list on the older paths, and
 * implements the export itself. The export resolves a time window, fetches the history for it and
 * answers with JSON or a CSV download. The other routes reuse shared handlers; the summary has
 * unversioned guards of its own and the rest require the admin guards.
 */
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

// {"a": 1, "b": "x"} becomes "a=1,b=x"; labels that are not an object give empty text.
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
  // Writes one row per point, metric after metric, so an empty history leaves just the header row.
  // A point without a timestamp is dated at Unix time 0.
  for (const auto& [name, points] : history.items())
    for (const Json& p : points)
      out += csv_row({name, local_isoformat(from_unix_seconds(json_number_or(p, "timestamp", 0))),
                      py_str(json_member(p, "value")), labels_text(json_member(p, "labels"))});
  return out;
}

namespace {

http::Response export_metrics(MetricsUseCases& uc, http::RequestContext& ctx) {
  const std::string format = ctx.request().query.get("format", "json");
  HistoryQuery q = history_query(ctx);
  // The window is resolved before the fetch so that the JSON reply can state the start and end
  // used for it.
  const HistoryWindow w = uc.history->window(std::move(q.metric_names), q.start_time, q.end_time);
  Json history = uc.history->history(w);
  // The comparison is exact, so "CSV" or an unknown format also gets JSON.
  if (format != "csv")
    return http::Response::json(
        Json{{"success", true}, {"metrics", std::move(history)}, {"start_time", w.start_time}, {"end_time", w.end_time}});
  // Cut to whole seconds for the file name, and taken from the history's own clock.
  const auto now = static_cast<long long>(std::floor(uc.history->now()));
  return http::Response::text(history_csv(history), 200, "text/csv; charset=utf-8")
      .header("Content-Disposition", "attachment; filename=metrics_export_" + std::to_string(now) + ".csv");
}

}  // namespace

void register_api_metrics_legacy_routes(http::Blueprint& bp, const MetricsHandlers& handlers) {
  const http::Guards admin = handlers.admin_guards();
  auto t = handlers.table(bp);
  t.get("/metrics/summary", "api_metrics_summary_legacy", handlers.summary_guards(/*versioned=*/false), metrics_summary,
        kSummaryFailed);
  t.get("/admin/metrics/history", "api_metrics_history_legacy", admin, metrics_history, kHistoryFailed);
  t.get("/admin/metrics/export", "api_metrics_export_legacy", admin, export_metrics, "Ошибка при экспорте метрик: ");
  t.get("/admin/metrics/available", "api_metrics_available_legacy", admin, metrics_available, kAvailableFailed);
}

}  // namespace qv::monitoring
