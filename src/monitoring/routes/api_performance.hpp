#pragma once
// Load tests and the current performance figures (blueprint api_performance, prefix /api/v1/admin).
#include <functional>
#include <memory>
#include <optional>

#include "http/route_helpers.hpp"
#include "kernel/json.hpp"
#include "monitoring/load_test_target.hpp"

namespace qv::monitoring {

class BenchmarkRuns;

// The performance monitor's current figures, their check against the targets and its report.
struct PerformanceFigures {
  std::function<Json()> metrics;
  std::function<Json(const Json& metrics)> validate;
  std::function<Json()> report;
};

struct PerformanceRoutes {
  std::shared_ptr<BenchmarkRuns> runs;
  std::optional<PerformanceFigures> monitor;  // none: empty figures with a warning
  std::function<Json()> load_test_config;     // `performance.load_test` of the live configuration
  std::function<LoadTestPolicy()> target_policy;
};

void register_performance_routes(http::Blueprint& bp, PerformanceRoutes routes, http::RouteGuards guards);

}  // namespace qv::monitoring
