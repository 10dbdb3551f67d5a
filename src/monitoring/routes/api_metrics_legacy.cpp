#include "monitoring/routes/api_metrics_legacy.hpp"

#include <cmath>
#include <ctime>

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "monitoring/monitoring_use_cases.hpp"
#include "monitoring/routes/metrics_handlers.hpp"

namespace qv::monitoring {

namespace {

const Logger& log() {
  static const Logger l("monitoring.api_metrics");
  return l;
}

// Unix seconds as the server's local date and time: YYYY-MM-DDTHH:MM:SS, then six digits of
// microseconds only when they are not zero (rounded half to even, as the other runtime does).
std::string local_isoformat(double unix_seconds) {
  double whole = 0;
  const double frac = std::modf(unix_seconds, &whole);
  auto secs = static_cast<std::time_t>(whole);
  auto micros = static_cast<long>(std::nearbyint(frac * 1e6));
  if (micros >= 1000000) {
    ++secs;
    micros -= 1000000;
  } else if (micros < 0) {
    --secs;
    micros += 1000000;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  if (micros) n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, ".%06ld", micros));
  return std::string(buf, n);
}

void append_field(std::string& row, const std::string& field) {
  if (!row.empty()) row += ',';
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    row += field;
    return;
  }
  row += '"';
  for (char c : field) {
    if (c == '"') row += '"';
    row += c;
  }
  row += '"';
}

void append_row(std::string& out, std::initializer_list<std::string> fields) {
  std::string row;
  for (const auto& f : fields) append_field(row, f);
  out += row;
  out += "\r\n";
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
  std::string out;
  append_row(out, {"Metric", "Timestamp", "Value", "Labels"});
  for (const auto& [name, points] : history.items())
    for (const Json& p : points)
      append_row(out, {name, local_isoformat(json_number_or(p, "timestamp", 0)), py_str(json_member(p, "value")),
                       labels_text(json_member(p, "labels"))});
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
