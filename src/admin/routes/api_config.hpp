#pragma once
// The configuration API (blueprint api_config under /api/v1/admin): the stored history and one
// version, rollback, export, file import and the three templates. Changes rewrite the
// configuration file (the running process keeps its configuration until it is read again) and
// store the file before and after as snapshots. Secrets leave as "********".
#include <filesystem>
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv::admin {

class ConfigHistoryManager;

struct ConfigRouteDeps {
  std::shared_ptr<ConfigHistoryManager> history;  // none: every route answers 500
  // The configuration file the loader uses.
  std::function<std::filesystem::path()> config_file;
  // Connects the database when none is attached (blocking).
  std::function<void()> ensure_db;
};

// Guards: login, API version, error mapping, then the administrator test (no CSRF).
void register_config_routes(http::Blueprint& bp, ConfigRouteDeps deps, const http::RouteGuards& guards);

// The three templates: {key: {name, description, config}}.
const Json& config_templates();
// The configuration after applying a template: in app, web and database its keys replace the
// stored ones and the others stay (credentials, the setup flag, the session key, the access
// keys); every other section it names is replaced whole.
Json apply_config_template(const Json& current, const Json& template_config);

// The configuration file's text as a tree (a .json file as JSON, else YAML); null when empty.
// Throws when it cannot be read or parsed.
Json read_config_file(const std::filesystem::path& file);
// Writes the tree whole through a temp file renamed over the file (mode 0600): indented JSON
// for a .json file, else YAML with sorted keys.
void write_config_file(const std::filesystem::path& file, const Json& tree);

}  // namespace qv::admin
