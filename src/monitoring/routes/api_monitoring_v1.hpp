#pragma once
// The versioned monitoring area (blueprint api_monitoring_v1, prefix /api/v1/admin/monitoring):
// the metrics routes, then the alert routes, then the trace routes, over their use cases.
#include <memory>

#include "http/blueprint.hpp"

namespace qv::monitoring {

class AlertManager;
class MetricsHandlers;
class Tracer;

void register_api_monitoring_routes(http::Blueprint& bp, const MetricsHandlers& metrics,
                                    std::shared_ptr<AlertManager> alerts, std::shared_ptr<const Tracer> tracer);

}  // namespace qv::monitoring
