#pragma once
// What the plugins of this process reach of the host: the web server's parts, the database
// manager, the capability registry, and the host's own request checks and role map.
#include <memory>

namespace qv::extensions {
class PluginEnvironment;
}

namespace qv::host {

class AppManager;

std::shared_ptr<extensions::PluginEnvironment> make_plugin_environment(AppManager& app);

}  // namespace qv::host
