#pragma once
// The older metrics paths under /api (blueprint api_metrics_legacy): the summary without the
// version guard, history, series names and the history download as CSV or JSON.
#include <string>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::monitoring {

class MetricsHandlers;

void register_api_metrics_legacy_routes(http::Blueprint& bp, const MetricsHandlers& handlers);

// The history (name -> points) as CSV: a header row, then one row per point with the time in
// the server's local zone; CR LF line ends, fields quoted only when they must be.
std::string history_csv(const Json& history);

}  // namespace qv::monitoring
