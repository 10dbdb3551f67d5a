#include "monitoring/routes/metrics_handlers.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"
#include "monitoring/monitoring_use_cases.hpp"

namespace qv::monitoring {

namespace {

const Logger& log() {
  static const Logger l("monitoring.api_metrics");
  return l;
}

}  // namespace

HistoryQuery history_query(const http::RequestContext& ctx) {
  return HistoryQuery{ctx.request().query.get_all("metrics"), http::query_number_opt(ctx, "start_time"),
                      http::query_number_opt(ctx, "end_time")};
}

MetricsHandlers::MetricsHandlers(std::shared_ptr<MetricsCollector> metrics, std::shared_ptr<Clock> clock,
                                 http::RouteGuards guards)
    : guards_(std::move(guards)),
      summary_(std::make_shared<GetMetricsSummaryUseCase>(metrics)),
      history_(std::make_shared<GetMetricsHistoryUseCase>(metrics, std::move(clock))),
      available_(std::make_shared<GetAvailableMetricsUseCase>(std::move(metrics))) {}

http::Handler MetricsHandlers::summary(bool versioned) const {
  return http::guarded(guards_, {.versioned = versioned, .refusal_key = "message"},
                       [uc = summary_](http::RequestContext&) {
                         return http::reply_or_500(log(), "Ошибка при получении сводки метрик: ",
                                                   [&] { return http::Response::json(uc->execute()); });
                       });
}

http::Handler MetricsHandlers::history() const {
  return http::guarded(guards_, {}, [uc = history_](http::RequestContext& ctx) {
    return http::reply_or_500(log(), "Ошибка при получении истории метрик: ", [&] {
      HistoryQuery q = history_query(ctx);
      return http::Response::json(uc->execute(std::move(q.metric_names), q.start_time, q.end_time));
    });
  });
}

http::Handler MetricsHandlers::available() const {
  return http::guarded(guards_, {}, [uc = available_](http::RequestContext&) {
    return http::reply_or_500(log(), "Ошибка при получении списка метрик: ",
                              [&] { return http::Response::json(uc->execute()); });
  });
}

}  // namespace qv::monitoring
