#pragma once
// The tracing API under /api/v1 (blueprint api_tracing): trace lookup and listing, and the
// admin trace search, details and download.
#include <memory>
#include <string>
#include <string_view>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::monitoring {

class Tracer;

void register_api_tracing_routes(http::Blueprint& bp, std::shared_ptr<const Tracer> tracer, http::RouteGuards guards);

// The trace id as a download's file name keeps it: letters, digits, '.', '_' and '-' stay,
// every other byte becomes '_' (so no header line, parameter or quote can come from it).
std::string download_name_part(std::string_view trace_id);

}  // namespace qv::monitoring
