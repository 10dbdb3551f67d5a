/*
 * Answers trace lookups, listings, searches, details and downloads. The summary and list handlers
 * ask the Tracer directly, while search, details and export go through a TraceService built over
 * the same tracer. Registration puts both into one TracingDeps that the handlers share. The
 * answers are JSON, except that an export is sent as bytes with the content type the service
 * gives.
 */
#include "monitoring/routes/api_tracing.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"
#include "monitoring/trace_service.hpp"
#include "monitoring/tracer.hpp"

namespace qv::monitoring {

namespace {

const Logger& tracing_log() {
  static const Logger l("monitoring.api_tracing");
  return l;
}

// Shared by the summary and the details, so an unknown trace reads the same from both.
Json not_found() { return Json{{"success", false}, {"error", "Trace not found"}}; }

// The bounds stay optional, so `min_duration=0` remains distinct from no minimum at all; only the
// limit gets a default here, 100.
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
  // Works byte by byte and keeps the length: `ab/1;x` becomes `ab_1_x`, and a two-byte UTF-8
  // letter becomes two underscores. Different ids can meet in one name, as `a/b` and `a_b` do, so
  // the result is no key.
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

namespace {

using http::RequestContext;
using http::Response;

struct TracingDeps {
  std::shared_ptr<const Tracer> tracer;
  std::shared_ptr<TraceService> service;
};

Response trace_summary(TracingDeps& d, RequestContext& ctx) {
  Json summary = d.tracer->get_trace_summary(ctx.param("trace_id"));
  // A null Json is how the tracer reports an unknown trace; test it before the move below.
  if (summary.is_null()) return Response::json(not_found(), 404);
  return Response::json(Json{{"success", true}, {"trace", std::move(summary)}});
}

Response list_traces(TracingDeps& d, RequestContext& ctx) {
  const std::string service_name = ctx.request().query.get("service");
  const std::string trace_id = ctx.request().query.get("trace_id");
  const long long limit = http::query_int(ctx, "limit", 100);
  // With both filters empty the whole listing is asked for; one filter is enough to take the other
  // call, which then gets the second as empty text.
  Json traces = service_name.empty() && trace_id.empty() ? d.tracer->get_all_traces(limit)
                                                         : d.tracer->get_traces(service_name, trace_id, limit);
  return Response::json(Json{{"success", true}, {"traces", std::move(traces)}});
}

// The service's Json goes out as it is, with no `success` member added here, unlike the listing
// above.
Response find_traces(TracingDeps& d, RequestContext& ctx) {
  return Response::json(d.service->search_traces(search_query(ctx)));
}

Response trace_details(TracingDeps& d, RequestContext& ctx) {
  auto details = d.service->get_trace_details(ctx.param("trace_id"));
  if (!details) return Response::json(not_found(), 404);
  return Response::json(Json{{"success", true}, {"trace", std::move(*details)}});
}

Response export_trace(TracingDeps& d, RequestContext& ctx) {
  const std::string& trace_id = ctx.param("trace_id");
  const std::string format = ctx.request().query.get("format", "json");
  TraceExport out = d.service->export_trace(trace_id, format);
  Response r = Response::bytes(std::move(out.content), std::move(out.content_type));
  // Only the exact text `txt` gets a download name. The name stands unquoted in the header, so it
  // must hold no blank or semicolon: the id `a b;c` gives `trace_a_b_c.txt`.
  if (format == "txt") r.header("Content-Disposition", "attachment; filename=trace_" + download_name_part(trace_id) + ".txt");
  return r;
}

}  // namespace

void register_api_tracing_routes(http::Blueprint& bp, std::shared_ptr<const Tracer> tracer, http::RouteGuards g) {
  // The two /tracing routes put their refusal under `message`; the /admin ones keep the default
  // key.
  const http::Guards admin = g.admin(), refused_under_message = g.admin({.refusal_key = "message"});
  // Takes its copy of `tracer` before the next statement moves it; in the other order the service
  // would be built over null.
  auto service = std::make_shared<TraceService>(tracer);
  http::RouteTable<TracingDeps> t(bp, std::make_shared<TracingDeps>(TracingDeps{std::move(tracer), std::move(service)}),
                                  tracing_log());
  t.get("/tracing/trace/<trace_id>", "api_tracing_trace", refused_under_message, trace_summary,
        "Ошибка при получении трейса: ");
  t.get("/tracing/traces", "api_tracing_traces", refused_under_message, list_traces,
        "Ошибка при получении списка трейсов: ");
  t.get("/admin/traces/search", "api_traces_search", admin, find_traces, "Ошибка при поиске трейсов: ");
  t.get("/admin/traces/<trace_id>/details", "api_trace_details", admin, trace_details,
        "Ошибка при получении деталей трейса: ");
  t.get("/admin/traces/<trace_id>/export", "api_trace_export", admin, export_trace, "Ошибка при экспорте трейса: ");
}

}  // namespace qv::monitoring
