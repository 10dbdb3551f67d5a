/*
 * Starts load tests, reports on them by id and shows the current performance figures. A run
 * request is read against the configured caps, its target is checked against the policy, and only
 * then does it go to BenchmarkRuns, whose id the status route takes later. The handlers share one
 * PerformanceRoutes; its two functions are called anew for each run request, so no caps or policy
 * are kept between requests. The figures come from the monitor if there is one, otherwise from a
 * fixed set of zeros.
 */
#include "monitoring/routes/api_performance.hpp"

#include <variant>

#include "http/context.hpp"
#include "http/response.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"
#include "monitoring/performance_benchmark.hpp"
#include "monitoring/performance_monitor.hpp"

namespace qv::monitoring {

namespace {

const Logger& performance_log() {
  static const Logger l("monitoring.api_performance");
  return l;
}

// The figures shown while no performance monitor runs.
Json empty_figures() {
  // The answer has the same `success`, `metrics`, `validation` and `report` keys as the live one,
  // so a client can read both alike; `warning` tells them apart.
  Json metrics{{"requests_per_second", 0.0}, {"avg_latency_ms", 0.0}, {"p50_latency_ms", 0.0},
               {"p95_latency_ms", 0.0},      {"p99_latency_ms", 0.0}, {"concurrent_connections", 0},
               {"active_requests", 0},        {"error_rate", 0.0},     {"total_requests", 0},
               {"error_count", 0}};
  // The verdicts follow from zeros: 0 of 10000 requests per second misses its target, a latency of
  // 0.0 is within 3.0, and null for the connections means neither met nor missed.
  Json validation{{"rps", {{"target", 10000}, {"actual", 0.0}, {"met", false}, {"status", "❌"}}},
                  {"latency_p99", {{"target", 3.0}, {"actual", 0.0}, {"met", true}, {"status", "✅"}}},
                  {"concurrent_connections", {{"target", 100000}, {"actual", 0}, {"met", nullptr}, {"status", "⚠️"}}},
                  {"overall_status", "❌"},
                  {"timestamp", Clock::system()->unix_seconds()}};
  return Json{{"success", true},
              {"metrics", std::move(metrics)},
              {"validation", std::move(validation)},
              {"report", Json::object()},
              {"warning", "Мониторинг производительности не инициализирован, показаны пустые метрики"}};
}

using http::RequestContext;
using http::Response;

Response run_benchmark(PerformanceRoutes& r, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  ParsedLoadTest p = parse_load_test_body(body, LoadTestCaps::from_config(r.load_test_config()));
  // Set only when a value is refused, and then it holds the text for the client.
  if (p.out_of_range) return http::json_failure(*p.out_of_range, 400);
  // Holds either the refusal text or the checked target; the std::get further down relies on the
  // text case having returned here.
  auto checked = check_load_test_target(p.url, r.target_policy());
  if (auto* refused = std::get_if<std::string>(&checked)) return http::json_failure(refused_target_message(*refused), 400);
  // Having no runtime is a server fault, not a bad request, so it is thrown and falls under the
  // route's error text.
  if (!ctx.runtime()) throw std::runtime_error("нет среды выполнения для фоновой задачи");
  // The run gets the target that passed the check, not the raw `p.url`, which is only echoed in
  // the answer.
  LoadTestRequest request{std::get<BenchmarkTarget>(checked), p.test_type, p.target_rps, p.duration_seconds,
                          p.max_connections, p.num_requests};
  // No id means that another test is running, hence 409. `request` is moved from here on and must
  // not be read again.
  auto id = r.runs->start(*ctx.runtime(), std::move(request));
  if (!id) return http::json_failure("Нагрузочный тест уже выполняется", 409);
  return Response::json(Json{{"success", true},
                             {"benchmark_id", *id},
                             {"message", "Нагрузочный тест запущен"},
                             {"test_type", p.test_type},
                             {"url", p.url}});
}

Response list_benchmarks(PerformanceRoutes& r, RequestContext&) {
  return Response::json(Json{{"success", true}, {"benchmarks", r.runs->list()}});
}

Response benchmark_status(PerformanceRoutes& r, RequestContext& ctx) {
  auto record = r.runs->get(ctx.param("benchmark_id"));
  if (!record) return http::json_failure("Тест не найден", 404);
  return Response::json(Json{{"success", true}, {"benchmark", std::move(*record)}});
}

Response current_performance(PerformanceRoutes& r, RequestContext&) {
  if (!r.monitor) return Response::json(empty_figures());
  auto& m = *r.monitor;
  Json metrics = m.get_current_metrics();
  // Judges the same snapshot that is sent, so figures and verdicts agree; it has to run before
  // `metrics` is moved into the response.
  Json validation = m.validate_nfr001(metrics);
  Json report = Json::object();
  // Only the report may fail quietly, leaving an empty object. An exception from the two calls
  // above fails the whole request.
  try {
    report = m.get_performance_report();
  } catch (const std::exception& e) {
    // The figures are shown without the report.
    performance_log().warning(std::string("Не удалось получить отчет производительности: ") + e.what());
  }
  return Response::json(Json{{"success", true},
                             {"metrics", std::move(metrics)},
                             {"validation", std::move(validation)},
                             {"report", std::move(report)}});
}

}  // namespace

// `r` moves into shared storage because the handlers go on using it after this function has
// returned.
void register_performance_routes(http::Blueprint& bp, PerformanceRoutes r, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  http::RouteTable<PerformanceRoutes> t(bp, std::make_shared<PerformanceRoutes>(std::move(r)), performance_log());
  t.post("/performance/benchmark/run", "run_benchmark", admin, run_benchmark,
         "Ошибка при запуске нагрузочного теста: ");
  // The segment `list` also fits the <benchmark_id> pattern of the next route; this literal path
  // is registered ahead of it.
  t.get("/performance/benchmark/list", "list_benchmarks", admin, list_benchmarks);
  t.get("/performance/benchmark/<benchmark_id>", "get_benchmark_status", admin, benchmark_status);
  t.get("/performance/current", "get_current_performance", admin, current_performance,
        "Ошибка при получении метрик производительности: ");
}

}  // namespace qv::monitoring
