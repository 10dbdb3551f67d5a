#include "monitoring/routes/api_tracing.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"
#include "monitoring/trace_service.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring {

namespace {

const Logger& log() {
  static const Logger l("monitoring.api_tracing");
  return l;
}

Json not_found() { return Json{{"success", false}, {"error", "Trace not found"}}; }

TraceSearch search_query(const http::RequestContext& ctx) {
  const auto& q = ctx.request().query;
  TraceSearch s;
  s.trace_id = q.get("trace_id");
  s.service_name = q.get("service_name");
  s.status = q.get("status");
  s.min_duration = http::query_number_opt(ctx, "min_duration");
  s.max_duration = http::query_number_opt(ctx, "max_duration");
  s.start_time = http::query_number_opt(ctx, "start_time");
  s.end_time = http::query_number_opt(ctx, "end_time");
  s.limit = http::query_int_opt(ctx, "limit").value_or(100);
  return s;
}

}  // namespace

std::string download_name_part(std::string_view trace_id) {
  std::string out(trace_id);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

void register_api_tracing_routes(http::Blueprint& bp, std::shared_ptr<const Tracer> tracer, http::RouteGuards g) {
  auto service = std::make_shared<TraceService>(tracer);

  bp.get("/tracing/trace/<trace_id>", http::guarded(g, {.refusal_key = "message"}, [tracer](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при получении трейса: ", [&] {
             Json summary = tracer->get_trace_summary(ctx.param("trace_id"));
             if (summary.is_null()) return http::Response::json(not_found(), 404);
             return http::Response::json(Json{{"success", true}, {"trace", std::move(summary)}});
           });
         }),
         "api_tracing_trace");

  bp.get("/tracing/traces", http::guarded(g, {.refusal_key = "message"}, [tracer](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при получении списка трейсов: ", [&] {
             const std::string service_name = ctx.request().query.get("service");
             const std::string trace_id = ctx.request().query.get("trace_id");
             const long long limit = http::query_int(ctx, "limit", 100);
             Json traces = service_name.empty() && trace_id.empty() ? tracer->get_all_traces(limit)
                                                                    : tracer->get_traces(service_name, trace_id, limit);
             return http::Response::json(Json{{"success", true}, {"traces", std::move(traces)}});
           });
         }),
         "api_tracing_traces");

  bp.get("/admin/traces/search", http::guarded(g, {}, [service](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при поиске трейсов: ",
                                     [&] { return http::Response::json(service->search_traces(search_query(ctx))); });
         }),
         "api_traces_search");

  bp.get("/admin/traces/<trace_id>/details", http::guarded(g, {}, [service](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при получении деталей трейса: ", [&] {
             auto details = service->get_trace_details(ctx.param("trace_id"));
             if (!details) return http::Response::json(not_found(), 404);
             return http::Response::json(Json{{"success", true}, {"trace", std::move(*details)}});
           });
         }),
         "api_trace_details");

  bp.get("/admin/traces/<trace_id>/export", http::guarded(g, {}, [service](http::RequestContext& ctx) {
           return http::reply_or_500(log(), "Ошибка при экспорте трейса: ", [&] {
             const std::string& trace_id = ctx.param("trace_id");
             const std::string format = ctx.request().query.get("format", "json");
             TraceExport out = service->export_trace(trace_id, format);
             http::Response r = http::Response::bytes(std::move(out.content), std::move(out.content_type));
             if (format == "txt")
               r.header("Content-Disposition", "attachment; filename=trace_" + download_name_part(trace_id) + ".txt");
             return r;
           });
         }),
         "api_trace_export");
}

}  // namespace qv::monitoring
