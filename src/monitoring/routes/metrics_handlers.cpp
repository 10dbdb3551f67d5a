/*
 * Answers the metrics summary, history and series names as JSON through use cases that share one
 * collector. MetricsHandlers builds the use cases once and keeps the guards; each route table it
 * hands out points at that same set, so blueprints registering these handlers share it. The
 * handlers are free functions that receive the set by reference.
 */
#include "monitoring/routes/metrics_handlers.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"
#include "monitoring/monitoring_use_cases.hpp"

namespace qv::monitoring {

namespace {

const Logger& metrics_log() {
  static const Logger l("monitoring.api_metrics");
  return l;
}

}  // namespace

// Repeated names add up: `metrics=a&metrics=b` gives two entries, in a list the caller may move
// from.
HistoryQuery history_query(const http::RequestContext& ctx) {
  return HistoryQuery{ctx.request().query.get_all("metrics"), http::query_number_opt(ctx, "start_time"),
                      http::query_number_opt(ctx, "end_time")};
}

http::Response metrics_summary(MetricsUseCases& uc, http::RequestContext&) {
  return http::Response::json(uc.summary->execute());
}

http::Response metrics_history(MetricsUseCases& uc, http::RequestContext& ctx) {
  HistoryQuery q = history_query(ctx);
  return http::Response::json(uc.history->execute(std::move(q.metric_names), q.start_time, q.end_time));
}

http::Response metrics_available(MetricsUseCases& uc, http::RequestContext&) {
  return http::Response::json(uc.available->execute());
}

// Braced members are initialised left to right, so the last one may move `metrics` after two
// copies; moved earlier, it would leave null for the rest.
MetricsHandlers::MetricsHandlers(std::shared_ptr<MetricsCollector> metrics, std::shared_ptr<Clock> clock,
                                 http::RouteGuards guards)
    : guards_(std::move(guards)),
      use_cases_(std::make_shared<MetricsUseCases>(
          MetricsUseCases{std::make_shared<GetMetricsSummaryUseCase>(metrics),
                          std::make_shared<GetMetricsHistoryUseCase>(metrics, std::move(clock)),
                          std::make_shared<GetAvailableMetricsUseCase>(std::move(metrics))})) {}

// The table gets a shared pointer of its own to the use cases, not a copy of them.
http::RouteTable<MetricsUseCases> MetricsHandlers::table(http::Blueprint& bp) const {
  return http::RouteTable<MetricsUseCases>(bp, use_cases_, metrics_log());
}

http::Guards MetricsHandlers::summary_guards(bool versioned) const {
  return guards_.admin({.versioned = versioned, .refusal_key = "message"});
}

}  // namespace qv::monitoring
