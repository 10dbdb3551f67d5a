#pragma once
// The metrics summary under /api/v1 (blueprint api_metrics): /metrics/summary and
// /admin/metrics/summary, one handler.
#include "http/blueprint.hpp"

namespace qv::monitoring {

class MetricsHandlers;

void register_api_metrics_routes(http::Blueprint& bp, const MetricsHandlers& handlers);

}  // namespace qv::monitoring
