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

std::optional<std::string> text_query(const http::RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (v && v->empty()) return std::nullopt;  // an empty value filters nothing
  return v;
}

// ISO-8601 ("Z" or an offset converted to UTC; without one the time is UTC); bad text is ignored.
std::optional<UtcTime> time_query(const http::RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (!v) return std::nullopt;
  auto t = parse_isoformat(*v);
  if (!t) return std::nullopt;
  return t->to_utc();
}

LogFilters log_filters(const http::RequestContext& ctx) {
  return LogFilters{text_query(ctx, "level"), text_query(ctx, "logger"), text_query(ctx, "search"),
                    time_query(ctx, "start_time"), time_query(ctx, "end_time")};
}

http::Response failed(const char* message, const std::exception& e) {
  log().error(std::string(message) + e.what());
  return http::json_failure(e.what(), 500);
}

std::string extension_for(const std::string& content_type) {
  if (content_type == "application/json") return "json";
  if (content_type == "text/csv") return "csv";
  return "txt";
}

}  // namespace

void register_log_routes(http::Blueprint& bp, LogServiceOptions options, http::RouteGuards g) {
  bp.get("/logs", http::guarded(g, {}, [options](http::RequestContext& ctx) {
           try {
             LogService service(options);
             return http::Response::json(service.get_logs(log_filters(ctx), http::query_int_opt(ctx, "limit").value_or(1000),
                                                          http::query_int_opt(ctx, "offset").value_or(0)));
           } catch (const std::exception& e) {
             return failed("Ошибка при получении логов: ", e);
           }
         }),
         "api_logs_get");

  bp.get("/logs/export", http::guarded(g, {}, [options](http::RequestContext& ctx) {
           try {
             LogService service(options);
             auto format = ctx.request().query.get_opt("format").value_or("json");
             auto exported = service.export_logs(format, log_filters(ctx));
             const std::string name =
                 "logs_export_" + format_utc(utc_now(), "%Y%m%d_%H%M%S") + "." + extension_for(exported.content_type);
             std::string type = exported.content_type;
             if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
             return http::Response::bytes(std::move(exported.content), type)
                 .header("Content-Disposition", "attachment; filename=\"" + name + "\"");
           } catch (const std::exception& e) {
             return failed("Ошибка при экспорте логов: ", e);
           }
         }),
         "api_logs_export");

  bp.get("/audit-logs", http::guarded(g, {}, [options](http::RequestContext& ctx) {
           try {
             LogService service(options);
             AuditFilters f{http::query_int_opt(ctx, "user_id"), text_query(ctx, "action_type"),
                            text_query(ctx, "resource_type"), time_query(ctx, "start_time"), time_query(ctx, "end_time")};
             return http::Response::json(service.get_audit_logs(f, http::query_int_opt(ctx, "limit").value_or(1000),
                                                                http::query_int_opt(ctx, "offset").value_or(0)));
           } catch (const std::exception& e) {
             return failed("Ошибка при получении логов аудита: ", e);
           }
         }),
         "api_logs_audit");
}

}  // namespace qv::monitoring
