#pragma once
// The protocol admin API (blueprint api_protocols, prefix /api/v1/admin) and the WebSocket echo
// endpoint /ws of the main application.
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"

namespace qv::http {
class App;
}

namespace qv::gateway {

class ProtocolManager;

// A null manager: the admin routes answer 500 "ProtocolManager не инициализирован" and /ws is
// closed with 1011 and that text.
void register_api_protocols_routes(http::Blueprint& bp, http::App& app, std::shared_ptr<ProtocolManager> manager,
                                   http::RouteGuards guards);

}  // namespace qv::gateway
