#pragma once
// The web host's side of the OpenAPI document and the API Explorer: the generator over the
// running system (the application's routes, the plugin routes, the UI components' endpoints,
// the routing rules, the loaded plugins), its rebuild trigger, the readiness context and the
// audit of write calls made from the explorer.
#include <memory>

#include "admin/openapi/api_explorer_readiness.hpp"

namespace qv::host {

struct Services;

// Seeds the core documentation registry, then builds the generator and the readiness store.
void build_openapi_generator(Services& s);
// Rebuilds the document; false without services or generator, or when the rebuild failed (not
// logged). with_webserver false: routes and plugin routes only (the legacy fallback's scan).
bool trigger_openapi_rebuild(const Services* s, bool with_webserver = true);
// The scan after the blueprints: rebuild with its failure logged by the generator.
void register_openapi_routes_from_app(const Services& s, bool with_webserver = true);
admin::openapi::ReadinessContext api_explorer_readiness_context(const Services& s);
// The stored report, else a fresh one (not stored).
Json api_explorer_readiness_report(const Services& s);
// The before-serving step: rebuild, compute and keep the report.
void run_api_explorer_startup(const Services& s);
// The after-request audit of write calls marked X-API-Explorer: 1; rows are written by the
// worker pool.
void install_explorer_audit(Services& s);

}  // namespace qv::host
