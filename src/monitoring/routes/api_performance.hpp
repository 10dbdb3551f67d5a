#pragma once
// Load tests and the current performance figures (blueprint api_performance, prefix /api/v1/admin).
#include <functional>
#include <memory>

#include "http/route_helpers.hpp"
#include "kernel/json.hpp"
#include "monitoring/load_test_target.hpp"

namespace qv::monitoring {

class BenchmarkRuns;
class PerformanceMonitor;

struct PerformanceRoutes {
  std::shared_ptr<BenchmarkRuns> runs;
  std::shared_ptr<PerformanceMonitor> monitor;  // null: empty figures with a warning
  std::function<Json()> load_test_config;     // `performance.load_test` of the live configuration
  std::function<LoadTestPolicy()> target_policy;
};

void register_performance_routes(http::Blueprint& bp, PerformanceRoutes routes, http::RouteGuards guards);

}  // namespace qv::monitoring
