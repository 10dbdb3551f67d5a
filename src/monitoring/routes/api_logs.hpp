#pragma once
// The log viewer and the audit log (blueprint api_logs, prefix /api/v1/admin).
#include <filesystem>
#include <functional>
#include <memory>

#include "http/route_helpers.hpp"
#include "monitoring/log_service.hpp"

namespace qv::monitoring {

// Every request builds a LogService with these options, so a changed `logging.file` is seen
// by the next request.
void register_log_routes(http::Blueprint& bp, LogServiceOptions options, http::RouteGuards guards);

}  // namespace qv::monitoring
