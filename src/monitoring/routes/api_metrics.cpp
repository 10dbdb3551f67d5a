#include "monitoring/routes/api_metrics.hpp"

#include "monitoring/routes/metrics_handlers.hpp"

namespace qv::monitoring {

void register_api_metrics_routes(http::Blueprint& bp, const MetricsHandlers& handlers) {
  const http::Handler summary = handlers.summary(/*versioned=*/true);
  bp.get("/metrics/summary", summary, "api_metrics_summary");
  bp.get("/admin/metrics/summary", summary, "api_metrics_summary_admin");
}

}  // namespace qv::monitoring
