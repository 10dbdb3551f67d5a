/*
 * Loads plugins from disk, keeps a record of each and starts them by name. load_all_plugins takes
 * the built-in files first and then the plugin directories; both paths end in load_file, which
 * creates the instance, gives it a context and adds the record only if on_load did not throw.
 * start_plugin works on records already in the list. One mutex guards the list and the
 * required-components pointer, while records are handed out as shared pointers.
 */
#include "host/plugin_manager.hpp"

#include "host/plugin_loader.hpp"
#include "host/required_components_manager.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/paths.hpp"

namespace qv::host {

namespace fs = std::filesystem;

std::string_view to_text(PluginStatus s) {
  switch (s) {
    case PluginStatus::loaded: return "loaded";
    case PluginStatus::started: return "started";
    case PluginStatus::stopped: return "stopped";
    case PluginStatus::error: return "error";
    case PluginStatus::disabled: return "disabled";
  }
  return "error";
}

namespace {

// The context handed to a plugin; its logger is named after the plugin.
class BasicPluginContext : public sdk::PluginContext {
 public:
  // The logger is built from name_, not from the moved-from parameter, so name_ must stay declared
  // before log_. The configuration is held by reference and must outlive the context.
  BasicPluginContext(std::string name, fs::path path, ConfigLoader& config)
      : name_(std::move(name)), path_(std::move(path)), config_(config), log_("Plugin." + name_) {}
  std::string plugin_name() const override { return name_; }
  std::string plugin_path() const override { return path_.string(); }
  // Looked up on each call, so a plugin sees the current configuration. A missing or non-object
  // section gives an empty object: with {"mail": 3} under plugins, the plugin mail gets {}.
  Json config() const override {
    Json section = config_.get("plugins", Json::object());
    Json own = section.is_object() ? section.value(name_, Json::object()) : Json::object();
    return own.is_object() ? own : Json::object();
  }
  void log_info(const std::string& message) override { log_.info(message); }
  void log_warning(const std::string& message) override { log_.warning(message); }

 private:
  std::string name_;
  fs::path path_;
  ConfigLoader& config_;
  Logger log_;
};

// null, false, 0 and "" count as false. The string "false" does not, being non-empty, and neither
// does an empty array or object.
bool counts_as_false(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get<std::string>().empty());
}

}  // namespace

PluginManager::PluginManager(ConfigLoader& config, fs::path plugins_dir) : config_(config) {
  plugins_dir_ = plugins_dir.empty() ? get_app_root_path() / "plugins" : std::move(plugins_dir);
  // A failure to create the directory is ignored here; load_all_plugins warns if it is still
  // missing.
  std::error_code ec;
  fs::create_directories(plugins_dir_, ec);
}

// load_file copies the answer into each record, so the manager has to be set before loading;
// setting it later does not change existing records.
void PluginManager::set_required_components(std::shared_ptr<const RequiredComponentsManager> required) {
  std::lock_guard lock(mu_);
  required_ = std::move(required);
}

bool PluginManager::is_plugin_required(const std::string& name) const {
  std::lock_guard lock(mu_);
  return required_ && required_->is_plugin_required(name);
}

// The result covers directory plugins only; built-in ones are counted in the log.
std::map<std::string, bool> PluginManager::load_all_plugins() {
  int n = load_builtin_plugins();
  log_.info("Loaded %d builtin plugin(s)", n);
  std::map<std::string, bool> result;
  std::error_code ec;
  if (!fs::is_directory(plugins_dir_, ec)) {
    log_.warning("Plugins directory does not exist: %s", plugins_dir_.string());
    return result;
  }
  Json enabled = config_.get("plugins.enabled", Json::array());
  for (const auto& e : fs::directory_iterator(plugins_dir_, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || name.starts_with("_") || name.starts_with(".") || name == "builtin") continue;
    // An empty list, or a value that is not an array, admits every directory. With ["a"],
    // directory b is skipped and gets no entry in the result, not even false. Built-in plugins are
    // already loaded by now and are not filtered.
    if (enabled.is_array() && !enabled.empty() &&
        std::find(enabled.begin(), enabled.end(), Json(name)) == enabled.end()) {
      log_.debug("Plugin %s is disabled in configuration", name);
      continue;
    }
    result[name] = load_plugin(name);
  }
  return result;
}

int PluginManager::load_builtin_plugins() {
  fs::path dir = plugins_dir_ / "builtin";
  std::error_code ec;
  // The bundle is only a fallback: a builtin folder in the plugins directory hides it even when
  // empty.
  if (!fs::is_directory(dir, ec)) {
    fs::path bundled = fs::path(get_bundle_root()) / "plugins" / "builtin";
    if (fs::is_directory(bundled, ec)) {
      dir = bundled;
      log_.info("Builtin plugins found in bundle: %s", dir.string());
    } else {
      log_.warning("Builtin plugins directory not found: %s", dir.string());
      return 0;
    }
  }
  int loaded = 0;
  for (const auto& file : PluginLoader::builtin_files(dir)) {
    std::string name = PluginLoader::builtin_name(file);
    // A name already in the list is neither reloaded nor counted, so a second call returns only
    // what is new.
    if (get_plugin(name)) {
      log_.warning("Plugin %s is already loaded", name);
      continue;
    }
    if (load_file(name, file, true)) {
      log_.info("Loaded builtin plugin: %s", name);
      ++loaded;
    }
  }
  return loaded;
}

bool PluginManager::load_plugin(const std::string& name) {
  fs::path file = plugins_dir_ / name / "plugin.so";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    log_.error("Plugin file not found: %s", file.string());
    return false;
  }
  // Built-in plugins share this namespace and load_all_plugins loads them first: with a built-in
  // "cache" in the list, the file in cache/ is not opened and the answer is still true.
  if (get_plugin(name)) {
    log_.warning("Plugin %s is already loaded", name);
    return true;
  }
  if (!load_file(name, file, false)) return false;
  log_.info("Loaded plugin: %s", name);
  return true;
}

bool PluginManager::load_file(const std::string& name, const fs::path& file, bool builtin) {
  try {
    auto rec = std::make_shared<PluginRecord>();
    rec->name = name;
    rec->builtin = builtin;
    rec->instance = PluginLoader::load(file);
    rec->metadata = rec->instance->metadata();
    // Fills a gap in the metadata only; lookups go by rec->name, even if the plugin calls itself
    // something else.
    if (rec->metadata.name.empty()) rec->metadata.name = name;
    // Stays empty for built-in plugins, and an empty context path is what makes
    // resolve_plugin_directory choose the folder by name.
    if (!builtin) rec->plugin_path = file.parent_path();
    rec->context = std::make_shared<BasicPluginContext>(name, rec->plugin_path, config_);
    // Runs without mu_ held and before the record joins the list, so get_plugin does not find the
    // plugin while its on_load is running.
    rec->instance->on_load(*rec->context);
    // is_plugin_required locks mu_ itself, so it has to run before the lock below.
    rec->required = is_plugin_required(name);
    std::lock_guard lock(mu_);
    plugins_.push_back(std::move(rec));
    return true;
  } catch (const std::exception& e) {
    log_.error(builtin ? "Error loading builtin plugin %s: %s" : "Error loading plugin %s: %s", name, e.what());
  } catch (...) {
    log_.error(builtin ? "Error loading builtin plugin %s: %s" : "Error loading plugin %s: %s", name, "unknown error");
  }
  return false;
}

bool PluginManager::start_plugin(const std::string& name) {
  auto rec = get_plugin(name);
  if (!rec) return false;
  // A repeated call does not run on_start twice. A plugin left in the error state passes this test
  // and is tried again.
  if (rec->status == PluginStatus::started) return true;
  Json own = config_.get("plugins", Json::object());
  own = own.is_object() ? own.value(name, Json::object()) : Json::object();
  // A plugin switched off in its own section is marked started without on_start being called, so
  // that status alone does not show that on_start ran. A missing "enabled" key means the plugin is
  // started normally.
  if (own.is_object() && own.contains("enabled") && counts_as_false(own["enabled"])) {
    rec->status = PluginStatus::started;
    return true;
  }
  try {
    rec->instance->on_start();
    rec->status = PluginStatus::started;
    log_.info("lifecycle: started", field("event", "started"), field("plugin", name));
    return true;
  } catch (const std::exception& e) {
    log_.error("Error starting plugin %s: %s", name, e.what());
  } catch (...) {
    log_.error("Error starting plugin %s: %s", name, "unknown error");
  }
  // Reached only when on_start threw.
  rec->status = PluginStatus::error;
  return false;
}

std::shared_ptr<PluginRecord> PluginManager::get_plugin(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& p : plugins_) {
    if (p->name == name) return p;
  }
  return nullptr;
}

// The list is copied, so callers can iterate without the lock, but the records in it are the
// manager's own objects and changes to them are shared.
std::vector<std::shared_ptr<PluginRecord>> PluginManager::plugins() const {
  std::lock_guard lock(mu_);
  return plugins_;
}

}  // namespace qv::host
