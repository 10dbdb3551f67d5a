/*
 * Mounts the shared summary handler at two paths with the same versioned guards and error text, so
 * they differ only in path and endpoint name.
 */
#include "monitoring/routes/api_metrics.hpp"

#include "monitoring/routes/metrics_handlers.hpp"

namespace qv::monitoring {

void register_api_metrics_routes(http::Blueprint& bp, const MetricsHandlers& handlers) {
  const http::Guards summary = handlers.summary_guards(/*versioned=*/true);
  auto t = handlers.table(bp);
  t.get("/metrics/summary", "api_metrics_summary", summary, metrics_summary, kSummaryFailed);
  t.get("/admin/metrics/summary", "api_metrics_summary_admin", summary, metrics_summary, kSummaryFailed);
}

}  // namespace qv::monitoring
