/*
 * Serves the admin routes that page through logs, download them as a file and list audit entries.
 * Query parameters are turned into filters for a LogService that lives for one request. The two
 * listings default to 1000 entries from offset 0, while the export takes no limit or offset.
 */
#include "monitoring/routes/api_logs.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"

namespace qv::monitoring {

namespace {

const Logger& log() {
  static const Logger l("monitoring.api_logs");
  return l;
}

// ISO-8601 ("Z" or an offset converted to UTC; without one the time is UTC); bad text is ignored.
std::optional<UtcTime> time_query(const http::RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (!v) return std::nullopt;
  auto t = parse_isoformat(*v);
  // Unreadable text gives no bound instead of an error, so the reply then reaches as far as it
  // would without the parameter.
  if (!t) return std::nullopt;
  return t->to_utc();
}

LogFilters log_filters(const http::RequestContext& ctx) {
  // The values are matched to LogFilters by position. Several share a type, so swapping two would
  // still compile and filter on the wrong field.
  return LogFilters{http::query_text_opt(ctx, "level"), http::query_text_opt(ctx, "logger"), http::query_text_opt(ctx, "search"),
                    time_query(ctx, "start_time"), time_query(ctx, "end_time")};
}

std::string extension_for(const std::string& content_type) {
  if (content_type == "application/json") return "json";
  if (content_type == "text/csv") return "csv";
  return "txt";
}

using http::RequestContext;
using http::Response;

Response get_logs(LogServiceOptions& o, RequestContext& ctx) {
  LogService service(o);
  return Response::json(service.get_logs(log_filters(ctx), http::query_int_opt(ctx, "limit").value_or(1000),
                                         http::query_int_opt(ctx, "offset").value_or(0)));
}

Response export_logs(LogServiceOptions& o, RequestContext& ctx) {
  LogService service(o);
  auto format = ctx.request().query.get_opt("format").value_or("json");
  auto exported = service.export_logs(format, log_filters(ctx));
  // The extension follows the content type the service returned, not the requested format, so the
  // name agrees with the content. It is worked out before the charset is appended below, because
  // extension_for compares the whole type.
  const std::string name =
      "logs_export_" + format_utc(utc_now(), "%Y%m%d_%H%M%S") + "." + extension_for(exported.content_type);
  std::string type = exported.content_type;
  // "text/csv" becomes "text/csv; charset=utf-8", while "application/json" is left as it is.
  if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
  return Response::bytes(std::move(exported.content), type)
      .header("Content-Disposition", "attachment; filename=\"" + name + "\"");
}

Response audit_logs(LogServiceOptions& o, RequestContext& ctx) {
  LogService service(o);
  // Filled by position as well, with the user id first; the order has to match AuditFilters.
  AuditFilters f{http::query_int_opt(ctx, "user_id"), http::query_text_opt(ctx, "action_type"),
                 http::query_text_opt(ctx, "resource_type"), time_query(ctx, "start_time"), time_query(ctx, "end_time")};
  return Response::json(service.get_audit_logs(f, http::query_int_opt(ctx, "limit").value_or(1000),
                                               http::query_int_opt(ctx, "offset").value_or(0)));
}

}  // namespace

void register_log_routes(http::Blueprint& bp, LogServiceOptions options, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  // One options object, owned through the shared pointer, serves all three routes.
  http::RouteTable<LogServiceOptions> t(bp, std::make_shared<LogServiceOptions>(std::move(options)), log());
  t.get("/logs", "api_logs_get", admin, get_logs, "Ошибка при получении логов: ");
  t.get("/logs/export", "api_logs_export", admin, export_logs, "Ошибка при экспорте логов: ");
  t.get("/audit-logs", "api_logs_audit", admin, audit_logs, "Ошибка при получении логов аудита: ");
}

}  // namespace qv::monitoring
