#pragma once
// The metrics handlers shared by the three blueprints that serve them (the versioned
// monitoring area, /api/v1 and /api): summary, history and series names behind the web host's
// guards, the history query they read, and the route table they are registered through.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/clock.hpp"

namespace qv::monitoring {

class MetricsCollector;
class GetMetricsSummaryUseCase;
class GetMetricsHistoryUseCase;
class GetAvailableMetricsUseCase;

// `metrics` (repeatable) and the Unix-second bounds `start_time` and `end_time` (a value that
// is no number counts as absent).
struct HistoryQuery {
  std::vector<std::string> metric_names;
  std::optional<double> start_time;
  std::optional<double> end_time;
};
HistoryQuery history_query(const http::RequestContext& ctx);

struct MetricsUseCases {
  std::shared_ptr<GetMetricsSummaryUseCase> summary;
  std::shared_ptr<GetMetricsHistoryUseCase> history;
  std::shared_ptr<GetAvailableMetricsUseCase> available;
};

// {success, metrics: summary}
http::Response metrics_summary(MetricsUseCases& uc, http::RequestContext& ctx);
// {success, history}
http::Response metrics_history(MetricsUseCases& uc, http::RequestContext& ctx);
// {success, metrics: names}
http::Response metrics_available(MetricsUseCases& uc, http::RequestContext& ctx);

// The log lines of their errors.
inline constexpr const char* kSummaryFailed = "Ошибка при получении сводки метрик: ";
inline constexpr const char* kHistoryFailed = "Ошибка при получении истории метрик: ";
inline constexpr const char* kAvailableFailed = "Ошибка при получении списка метрик: ";

class MetricsHandlers {
 public:
  MetricsHandlers(std::shared_ptr<MetricsCollector> metrics, std::shared_ptr<Clock> clock, http::RouteGuards guards);

  // The table of a blueprint's metrics routes (errors logged by the metrics API's logger).
  http::RouteTable<MetricsUseCases> table(http::Blueprint& bp) const;
  // The administrator stack; the summary refuses under `message`, the others under `error`.
  http::Guards summary_guards(bool versioned) const;
  http::Guards admin_guards() const { return guards_.admin(); }

  const std::shared_ptr<MetricsUseCases>& use_cases() const { return use_cases_; }
  const http::RouteGuards& guards() const { return guards_; }

 private:
  http::RouteGuards guards_;
  std::shared_ptr<MetricsUseCases> use_cases_;
};

}  // namespace qv::monitoring
