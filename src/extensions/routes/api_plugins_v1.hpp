#pragma once
// The plugins admin API (blueprint api_plugins_v1, prefix /api/v1/admin): listing, information,
// load, unload, reload, start, stop, configuration, metrics, logs, execution order and
// containers of plugins. Administrators only.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/logger.hpp"

namespace qv::extensions {

class PluginManager;

// The plugin manager of the running process (null before it exists).
using PluginManagerSource = std::function<std::shared_ptr<PluginManager>()>;

// guards: the host's login, API-version and error-mapping guards and its administrator test;
// log: the web server's logger, which takes the handlers' error lines.
void register_api_plugins_routes(http::Blueprint& bp, PluginManagerSource manager, http::RouteGuards guards,
                                 Logger log);

}  // namespace qv::extensions
