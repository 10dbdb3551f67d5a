#pragma once
// The plugin listeners admin API on blueprint api_plugins_v1 (prefix /api/v1/admin): the list
// and registration at the prefix itself, /health, and /<id> with /start, /stop and /status.
#include <functional>
#include <memory>

#include "http/route_helpers.hpp"
#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::extensions {

class PluginPortManager;

// The web server's port manager (null when it was not built).
using PluginPortManagerSource = std::function<std::shared_ptr<PluginPortManager>()>;

// A registration's `auto_start`: its truth value, except that the text "false" in any letter
// case is false too.
bool registration_auto_start(const Json& value);

// Guards, outermost first: login, API version v1, error mapping, CSRF on writes, then the
// route's permission (plugin_ports_view, _manage or _operate).
void register_api_plugin_ports_routes(http::Blueprint& bp, PluginPortManagerSource manager,
                                      http::RouteGuards guards);

}  // namespace qv::extensions
