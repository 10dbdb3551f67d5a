#pragma once
// Routes registered directly on the application: the older settings, schema-check and restart
// routes, the older admin page routes, and the admin assets of modules and plugins.
#include <filesystem>
#include <string>

#include "http/response.hpp"

namespace qv::http {
class App;
}

namespace qv::host {

class WebServer;

void register_legacy_admin_routes(http::App& app, WebServer& ws);
// /static/modules/<module_name>/admin/<path> and /static/plugins/<plugin_name>/admin/<path>.
void register_component_static_routes(http::App& app, WebServer& ws);

// A file under component_dir/admin: 404 "File not found" when it is not a regular file, 403
// "Invalid path" when it resolves (links followed) outside that folder.
http::Response component_admin_file(const std::filesystem::path& component_dir, const std::string& file_path);

}  // namespace qv::host
