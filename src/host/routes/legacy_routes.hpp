#pragma once
// Routes registered directly on the application: the older settings, schema-check and restart
// routes, the older admin page routes, and the admin assets of modules and plugins.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "http/response.hpp"

namespace qv {
class ConfigLoader;
}
namespace qv::admin {
class ConfigHistoryManager;
}
namespace qv::db {
class DatabaseManager;
}
namespace qv::extensions {
class ModuleManager;
class PluginManager;
}
namespace qv::http {
class App;
}

namespace qv::host {

struct LegacyRouteDeps {
  ConfigLoader* config = nullptr;
  // Connects the database when none is attached (blocking), and the one attached.
  std::function<void()> ensure_db;
  std::function<std::shared_ptr<db::DatabaseManager>()> database;
  // The settings write stores the file before and after; none: no snapshots.
  std::shared_ptr<admin::ConfigHistoryManager> config_history;
};

// The managers of the loaded extensions; null before the application manager has them.
struct ComponentFileDeps {
  std::function<std::shared_ptr<extensions::ModuleManager>()> modules;
  std::function<std::shared_ptr<extensions::PluginManager>()> plugins;
};

void register_legacy_admin_routes(http::App& app, LegacyRouteDeps deps);
// /static/modules/<module_name>/admin/<path> and /static/plugins/<plugin_name>/admin/<path>.
void register_component_static_routes(http::App& app, ComponentFileDeps deps);

// A file under component_dir/admin: 404 "File not found" when it is not a regular file, 403
// "Invalid path" when it resolves (links followed) outside that folder.
http::Response component_admin_file(const std::filesystem::path& component_dir, const std::string& file_path);

}  // namespace qv::host
