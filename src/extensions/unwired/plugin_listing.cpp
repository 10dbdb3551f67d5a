/*
 * Rebuilds typed plugin records from the manager's JSON listing and turns them back into JSON.
 * ListPluginsUseCase::execute drives this: it makes a PluginMetadata and a Plugin from each
 * record, filters them by status if asked, and collects their JSON forms. Missing fields get
 * defaults, but the constructors reject empty names, empty versions and unknown statuses, so one
 * such record makes the whole listing throw.
 */
#include "extensions/unwired/plugin_listing.hpp"

#include <stdexcept>

#include "extensions/plugin_manager.hpp"

namespace qv::extensions::model {

namespace {

// The fallback replaces a missing or non-text value, not an empty one: a version of "" stays empty
// and is then refused by PluginMetadata.
std::string text_or(const Json& record, const char* key, const std::string& fallback) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Elements that are not text are dropped without an error: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> texts(const Json& record, const char* key) {
  std::vector<std::string> out;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

PluginStatus status_of(const std::string& text) {
  auto status = sdk::plugin_status_from_text(text);
  if (!status) throw std::invalid_argument("'" + text + "' is not a valid PluginStatus");
  return *status;
}

}  // namespace

PluginMetadata::PluginMetadata(std::string name, std::string version, std::string description, std::string author,
                               std::vector<std::string> dependencies, std::vector<std::string> permissions,
                               std::optional<std::string> core_version_min)
    : name_(std::move(name)),
      version_(std::move(version)),
      description_(std::move(description)),
      author_(std::move(author)),
      dependencies_(std::move(dependencies)),
      permissions_(std::move(permissions)),
      core_version_min_(std::move(core_version_min)) {
  // The checks read the members, because the parameters have already been moved from.
  if (name_.empty()) throw std::invalid_argument("Plugin name cannot be empty");
  if (version_.empty()) throw std::invalid_argument("Plugin version cannot be empty");
}

Json PluginMetadata::to_json() const {
  return Json{{"name", name_},
              {"version", version_},
              {"description", description_},
              {"author", author_},
              {"dependencies", dependencies_},
              {"permissions", permissions_},
              {"core_version_min", core_version_min_ ? Json(*core_version_min_) : Json()}};
}

Plugin::Plugin(std::string name, PluginStatus status, PluginMetadata metadata, bool is_required, bool is_enabled)
    : name_(std::move(name)),
      status_(status),
      metadata_(std::move(metadata)),
      is_required_(is_required),
      is_enabled_(is_enabled) {}

// The text is converted before the other constructor runs, so an unknown status throws before any
// member is set.
Plugin::Plugin(std::string name, const std::string& status, PluginMetadata metadata, bool is_required, bool is_enabled)
    : Plugin(std::move(name), status_of(status), std::move(metadata), is_required, is_enabled) {}

Json Plugin::to_json() const {
  return Json{{"name", name_},
              {"status", sdk::to_text(status_)},
              {"metadata", metadata_.to_json()},
              {"is_required", is_required_},
              {"is_enabled", is_enabled_}};
}

// Returns copies in the order of the input, which stays unchanged.
std::vector<Plugin> PluginService::filter_by_status(const std::vector<Plugin>& plugins, PluginStatus status) {
  std::vector<Plugin> out;
  for (const auto& p : plugins)
    if (p.status() == status) out.push_back(p);
  return out;
}

Json ListPluginsUseCase::execute(const std::optional<std::string>& status) const {
  std::vector<Plugin> plugins;
  Json records = manager_->get_all_plugins(false);
  for (auto it = records.begin(); it != records.end(); ++it) {
    const Json& r = it.value();
    // The record's key stands in for a missing name. No minimum core version is passed, so it
    // appears as null in the output.
    PluginMetadata metadata(text_or(r, "name", it.key()), text_or(r, "version", "0.0.0"), text_or(r, "description", ""),
                            text_or(r, "author", ""), texts(r, "dependencies"), texts(r, "permissions"));
    // A record without a status counts as loaded, and each plugin is marked enabled.
    plugins.emplace_back(it.key(), text_or(r, "status", "loaded"), std::move(metadata), r.value("is_required", false),
                         true);
  }
  // Filtering comes after all records are built, so a bad record throws even if the filter would
  // have dropped it.
  if (status) {
    if (auto wanted = sdk::plugin_status_from_text(*status)) plugins = PluginService::filter_by_status(plugins, *wanted);
  }
  Json list = Json::array();
  for (const auto& p : plugins) list.push_back(PluginService::plugin_to_dto(p));
  return Json{{"success", true}, {"plugins", std::move(list)}};
}

}  // namespace qv::extensions::model
