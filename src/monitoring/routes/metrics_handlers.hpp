#pragma once
// The metrics handlers shared by the three blueprints that serve them (the versioned
// monitoring area, /api/v1 and /api): summary, history and series names, each behind the
// web host's guards, and the history query they read.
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

class MetricsHandlers {
 public:
  MetricsHandlers(std::shared_ptr<MetricsCollector> metrics, std::shared_ptr<Clock> clock, http::RouteGuards guards);

  // {success, metrics: summary}; a non-administrator is refused under `message`.
  http::Handler summary(bool versioned) const;
  // {success, history}; refused under `error`.
  http::Handler history() const;
  // {success, metrics: names}; refused under `error`.
  http::Handler available() const;

  const std::shared_ptr<GetMetricsHistoryUseCase>& history_use_case() const { return history_; }
  const http::RouteGuards& guards() const { return guards_; }

 private:
  http::RouteGuards guards_;
  std::shared_ptr<GetMetricsSummaryUseCase> summary_;
  std::shared_ptr<GetMetricsHistoryUseCase> history_;
  std::shared_ptr<GetAvailableMetricsUseCase> available_;
};

}  // namespace qv::monitoring
