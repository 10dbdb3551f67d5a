/*
 * Runs the life of plugins, from loading through start, stop, reload and configuration changes to
 * unloading, and answers queries about them. The loader turns a code file into an instance,
 * record() publishes it as an entry in plugins_, and later calls look that entry up by name.
 * Operations that change a plugin first take a lock for its name, so they run one at a time per
 * plugin while different plugins proceed in parallel. A second mutex, mu_, guards the shared
 * containers for short moments and is not held while plugin code runs. Queries work on shared_ptr
 * snapshots.
 */
#include "extensions/plugin_manager.hpp"

#include <algorithm>

#include "db/audit_logger.hpp"
#include "extensions/module_metadata.hpp"
#include "extensions/plugin_environment.hpp"
#include "extensions/plugin_log_ring.hpp"
#include "extensions/plugin_metrics_collector.hpp"
#include "extensions/plugin_resource_registry.hpp"
#include "extensions/container_matches.hpp"
#include "containers/container_service.hpp"
#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/paths.hpp"

namespace qv::extensions {

namespace fs = std::filesystem;

namespace {

// Rethrows the exception being handled to read its text, so it may be called only from inside a
// catch block; elsewhere the bare throw would end the process.
std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Entries of a directory, sorted by name.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  // A directory that cannot be opened gives an end iterator through the error code, hence an empty
  // list.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

// A name that stays directly inside the plugins directory.
bool plain_directory_name(const std::string& name) {
  // Joining an absolute name would replace the plugins directory altogether, and ".." would climb
  // out of it, so any slash is refused: "auth" passes, "../auth" and "/auth" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::shared_ptr<PluginManager> PluginManager::create(std::shared_ptr<PluginEnvironment> environment,
                                                     fs::path plugins_dir) {
  std::shared_ptr<PluginManager> m(new PluginManager(std::move(environment), std::move(plugins_dir)));
  // The loader needs a weak reference to the manager, which exists only once a shared_ptr owns it,
  // so it is built here and not in the constructor. A strong reference would form a cycle, as the
  // manager owns the loader.
  m->loader_ = std::make_unique<PluginLoader>(m->env_, std::weak_ptr<PluginRuntime>(m));
  return m;
}

// An empty plugins_dir selects "plugins" under the application root. The resource registry
// receives metrics_, so metrics_ must stay declared before resources_ in the class: members are
// initialized in declaration order.
PluginManager::PluginManager(std::shared_ptr<PluginEnvironment> environment, fs::path plugins_dir)
    : env_(std::move(environment)),
      plugins_dir_(plugins_dir.empty() ? get_app_root_path() / "plugins" : std::move(plugins_dir)),
      metrics_(std::make_shared<PluginMetricsCollector>()),
      resources_(std::make_unique<PluginResourceRegistry>(metrics_)),
      logs_(std::make_shared<PluginLogRing>()) {
  std::error_code ec;
  // A failure is not reported here; load_all_plugins() logs a warning if the directory is still
  // absent.
  fs::create_directories(plugins_dir_, ec);
}

PluginManager::~PluginManager() {
  // The unit name registry is process-wide and outlives this manager, so the names have to be
  // given back explicitly.
  for (const auto& p : plugins_) release_code_unit(p->unit.unit_name);
}

void PluginManager::set_required_check(std::function<bool(const std::string&)> is_required) {
  std::lock_guard lock(mu_);
  is_required_ = std::move(is_required);
}

// The slot stays in the map while counted, so its node (and mutex) outlives the wait.
class PluginManager::OperationLock {
 public:
  OperationLock(PluginManager& manager, const std::string& name) : manager_(manager) {
    {
      std::lock_guard lock(manager_.mu_);
      slot_ = manager_.operation_locks_.try_emplace(name).first;
      // Counting the user under mu_ before waiting keeps a finishing operation from erasing the
      // slot this thread is about to lock.
      ++slot_->second.users;
    }
    // The wait happens without mu_. The operation that holds the slot needs mu_ for its own
    // lookups, so waiting with it held would deadlock both.
    slot_->second.mutex.lock();
  }
  ~OperationLock() {
    // The mutex must be unlocked before the slot can be erased, because erasing destroys it. With
    // one holder and one waiter, users drops from 2 to 1 and the slot stays; the waiter later
    // brings it to 0 and removes it.
    slot_->second.mutex.unlock();
    std::lock_guard lock(manager_.mu_);
    if (--slot_->second.users == 0) manager_.operation_locks_.erase(slot_);
  }
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  PluginManager& manager_;
  // Map iterators stay valid while other names are inserted or erased, so this one can be kept
  // across the whole operation.
  std::map<std::string, OperationSlot>::iterator slot_;
};

// The lock cannot be copied; returning it as a temporary constructs it directly in the caller's
// variable, which must be a named one to hold the lock to the end of the scope.
PluginManager::OperationLock PluginManager::lock_operation(const std::string& name) { return OperationLock(*this, name); }

std::size_t PluginManager::operation_lock_count() const {
  std::lock_guard lock(mu_);
  return operation_locks_.size();
}

// The returned pointer keeps the entry, and with it the plugin instance, alive even if the plugin
// is unloaded meanwhile. Null means that the name is not loaded.
std::shared_ptr<const PluginEntry> PluginManager::get_entry(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& p : plugins_)
    if (p->name == name) return p;
  return nullptr;
}

std::shared_ptr<sdk::BasePlugin> PluginManager::get_plugin(const std::string& name) const {
  auto e = get_entry(name);
  return e ? e->instance : nullptr;
}

std::vector<std::shared_ptr<const PluginEntry>> PluginManager::plugins() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the list, so callers can iterate and call into plugins without holding mu_.
  return plugins_;
}

std::vector<std::string> PluginManager::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : plugins()) out.push_back(p->name);
  return out;
}

std::set<std::string> PluginManager::loaded_names() const {
  auto names = plugin_names();
  return std::set<std::string>(names.begin(), names.end());
}

bool PluginManager::is_plugin_required(const std::string& name) const {
  auto entry = get_entry(name);
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under the lock and called after it, so it may itself query this
    // manager.
    check = is_required_;
  }
  // The required list may use either the loaded name or the name in the metadata, so both are
  // tried. A plugin that is not loaded is never reported as required.
  return entry && check && (check(entry->name) || check(entry->metadata.name));
}

// Does not look for duplicates: callers check get_entry() first under the operation lock for the
// name. The entry is filled completely before it is published, so readers never see a partial one.
void PluginManager::record(std::string name, LoadedPlugin loaded, bool builtin) {
  auto entry = std::make_shared<PluginEntry>();
  entry->name = std::move(name);
  entry->instance = std::move(loaded.instance);
  entry->context = std::move(loaded.context);
  entry->unit = std::move(loaded.unit);
  entry->metadata = std::move(loaded.metadata);
  entry->builtin = builtin;
  std::lock_guard lock(mu_);
  plugins_.push_back(std::move(entry));
}

// A failed rebuild is logged and does not turn a finished load, unload or reload into a failure.
void PluginManager::rebuild_openapi() const {
  auto web = env_->web();
  if (web && web->rebuild_openapi) {
    try {
      web->rebuild_openapi();
    } catch (const std::exception& e) {
      log_.warning("OpenAPI rebuild failed: %s", e.what());
    }
  }
}

std::map<std::string, bool> PluginManager::load_all_plugins() {
  // Built-in plugins go first and are only counted; the returned map holds results for the
  // directory plugins alone.
  int n = load_builtin_plugins();
  log_.info("Loaded %d builtin plugin(s)", n);
  std::map<std::string, bool> result;
  std::error_code ec;
  if (!fs::is_directory(plugins_dir_, ec)) {
    log_.warning("Plugins directory does not exist: %s", plugins_dir_.string());
    return result;
  }
  Json section = env_->config().get("plugins", Json::object());
  Json enabled = section.is_object() ? section.value("enabled", Json::array()) : Json::array();
  for (const auto& e : sorted_entries(plugins_dir_)) {
    std::string name = e.path().filename().string();
    // "builtin" was handled above, and a leading "_" or "." keeps a directory from being loaded.
    if (!e.is_directory(ec) || name.starts_with("_") || name.starts_with(".") || name == "builtin") continue;
    // An empty or non-array list means no restriction. With ["auth"], a directory "billing" is
    // skipped and has no key in the result, which sets it apart from a failed load, reported as
    // false.
    if (enabled.is_array() && !enabled.empty() && std::find(enabled.begin(), enabled.end(), Json(name)) == enabled.end()) {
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
  if (!fs::is_directory(dir, ec)) {
    // The bundle's own directory is a fallback, used only when the plugins directory has no
    // "builtin" subdirectory.
    fs::path bundled = fs::path(get_bundle_root()) / "plugins" / "builtin";
    if (!fs::is_directory(bundled, ec)) {
      log_.warning("Builtin plugins directory not found: %s", dir.string());
      return 0;
    }
    dir = bundled;
    log_.info("Builtin plugins found in bundle: %s", dir.string());
  }
  builtin_dir_ = dir;
  int loaded = 0;
  for (const auto& file : PluginLoader::discover_builtin_plugin_files(dir)) {
    std::string name = builtin_plugin_name(file);
    // Held for one pass of the loop, so the duplicate check, the load and the recording of this
    // name form one step.
    const auto op = lock_operation(name);
    if (get_entry(name)) {
      log_.warning("Plugin %s is already loaded", name);
      continue;
    }
    try {
      auto plugin = loader_->load_builtin_plugin_from_file(name, file);
      if (!plugin) continue;
      record(name, std::move(*plugin), true);
      log_.info("Loaded builtin plugin: %s", name);
      ++loaded;
    } catch (...) {
      // An exception is confined to its file; the remaining built-in plugins are still tried.
      log_.error("Error loading builtin plugin %s: %s", name, error_text());
    }
  }
  return loaded;
}

bool PluginManager::load_plugin(const std::string& name) {
  const auto op = lock_operation(name);
  return load_plugin_locked(name);
}

// The caller must hold the operation lock for this name. Loading only records the plugin, with
// start_plugin() as a separate step, and a name that is already loaded gives false.
bool PluginManager::load_plugin_locked(const std::string& name) {
  if (get_entry(name)) {
    log_.warning("Plugin %s is already loaded", name);
    return false;
  }
  fs::path dir = plugins_dir_ / name;
  std::error_code ec;
  if (!plain_directory_name(name) || !fs::is_directory(dir, ec)) {
    log_.error("Plugin directory not found: %s", dir.string());
    return false;
  }
  auto plugin = loader_->load_plugin_from_dir(name, dir);
  if (!plugin) return false;
  // Copied now because record() takes the loaded plugin by move, after which its metadata can no
  // longer be read for the log line.
  std::string version = plugin->metadata.version;
  std::vector<std::string> permissions = plugin->metadata.permissions;
  record(name, std::move(*plugin), false);
  log_.info("Plugin %s loaded successfully", name, field("version", version), field("permissions", permissions));
  rebuild_openapi();
  return true;
}

bool PluginManager::start_plugin(const std::string& name) {
  const auto op = lock_operation(name);
  auto entry = get_entry(name);
  if (!entry) {
    log_.error("Plugin %s is not loaded", name);
    return false;
  }
  // The reference stays valid because the local entry pointer holds the instance.
  auto& plugin = *entry->instance;
  if (plugin.status() == sdk::PluginStatus::started) {
    log_.debug("Plugin %s already started (no-op)", name);
    return true;
  }
  // A disabled plugin is still marked started, but its start() is not called and no log bridge is
  // attached.
  if (!plugin.is_enabled()) {
    plugin.set_status(sdk::PluginStatus::started);
    logs_->lifecycle(name, "started");
    log_.info("Plugin %s started (enabled=false, no resources)", name);
    return true;
  }
  try {
    plugin.start();
    plugin.set_status(sdk::PluginStatus::started);
    // Attaching is reached only if start() returned normally; a plugin that threw goes to the
    // error status below.
    logs_->attach_bridge(name);
    logs_->lifecycle(name, "started");
    log_.info("Plugin %s started", name);
    return true;
  } catch (...) {
    log_.error("Error starting plugin %s: %s", name, error_text());
  }
  // Reached only after an exception, as the other paths have returned.
  plugin.set_status(sdk::PluginStatus::error);
  metrics_->record_lifecycle_error(name);
  return false;
}

// Resources are deactivated before stop() runs, so they are already inactive while the plugin
// takes itself down. Exceptions pass to the caller, and the steps after the failing one, including
// the status change, do not happen.
void PluginManager::full_stop(const PluginEntry& entry) {
  resources_->deactivate_plugin(entry.name);
  entry.instance->stop();
  entry.instance->set_status(sdk::PluginStatus::stopped);
  if (env_->capabilities()) env_->capabilities()->unregister(entry.name);
  metrics_->reset_metrics(entry.name);
  logs_->lifecycle(entry.name, "stopped");
}

bool PluginManager::stop_plugin(const std::string& name) {
  const auto op = lock_operation(name);
  auto entry = get_entry(name);
  if (!entry) {
    log_.error("Plugin %s is not loaded", name);
    return false;
  }
  // Refusing a required plugin throws instead of returning false. This stands outside the try
  // block, whose catch-all would otherwise turn it into an ordinary stop failure.
  if (is_plugin_required(name)) {
    std::string message = "Плагин " + name + " является обязательным и не может быть остановлен";
    log_.warning("%s", message);
    throw std::invalid_argument(message);
  }
  try {
    full_stop(*entry);
    log_.info("Plugin %s stopped", name);
    return true;
  } catch (...) {
    log_.error("Error stopping plugin %s: %s", name, error_text());
  }
  metrics_->record_lifecycle_error(name);
  return false;
}

bool PluginManager::unload_plugin(const std::string& name) {
  const auto op = lock_operation(name);
  // For a name that is not loaded this check is false, so such a call ends in the warning below
  // and not in an exception.
  if (is_plugin_required(name)) {
    std::string message = "Плагин " + name + " является обязательным и не может быть выгружен";
    log_.warning("%s", message);
    throw std::invalid_argument(message);
  }
  auto entry = get_entry(name);
  if (!entry) {
    log_.warning("Plugin %s is not loaded", name);
    return false;
  }
  full_stop(*entry);
  resources_->clear_plugin(name);
  logs_->detach_bridge(name);
  if (env_->capabilities()) env_->capabilities()->unregister(name);
  try {
    {
      std::lock_guard lock(mu_);
      // Compares pointers, so exactly this entry is removed. The local shared_ptr keeps it usable
      // for the steps that follow.
      std::erase(plugins_, entry);
    }
    // Released after the entry has left the list and while the operation lock is held, so a new
    // load of this name cannot start in between.
    release_code_unit(entry->unit.unit_name);
    if (entry->instance->status() == sdk::PluginStatus::started) entry->instance->stop();
    log_.info("Plugin %s unloaded successfully", name);
  } catch (...) {
    log_.error("Error unloading plugin %s: %s", name, error_text());
    return false;
  }
  rebuild_openapi();
  return true;
}

bool PluginManager::reload_plugin(const std::string& name) {
  const auto op = lock_operation(name);
  return reload_plugin_locked(name);
}

// The caller must hold the operation lock. The existing instance is stopped, initialized and
// started again; the code file is not opened, so a replaced file takes effect only through unload
// and load.
bool PluginManager::reload_plugin_locked(const std::string& name) {
  auto entry = get_entry(name);
  if (!entry) {
    log_.warning("Plugin %s is not loaded, loading it instead", name);
    // This path loads the plugin without starting it.
    return load_plugin_locked(name);
  }
  auto& plugin = *entry->instance;
  try {
    full_stop(*entry);
    // A refused initialization leaves the plugin recorded but stopped, with an error counted.
    if (!plugin.initialize()) {
      metrics_->record_lifecycle_error(name);
      return false;
    }
    // As in start_plugin(), a disabled plugin skips start() yet is marked started.
    if (plugin.is_enabled()) plugin.start();
    plugin.set_status(sdk::PluginStatus::started);
    logs_->attach_bridge(name);
    logs_->lifecycle(name, "reloaded");
    // Recorded after full_stop(), which resets the plugin's metrics.
    metrics_->record_reload(name);
    log_.info("Plugin %s reloaded successfully", name);
    rebuild_openapi();
    return true;
  } catch (...) {
    log_.error("Error reloading plugin %s: %s", name, error_text());
  }
  metrics_->record_lifecycle_error(name);
  return false;
}

// Applies changes to the instance and the configuration tree, validates them, then saves and
// optionally reloads. "success" means the configuration was accepted and applied; the file and
// reload results are separate. If the file cannot be written, success can be true with file_saved
// false and the reason in file_error.
Json PluginManager::update_plugin_config(const std::string& name, const Json& config, bool auto_reload) {
  Json outcome = {{"success", false},     {"runtime_updated", false}, {"file_saved", false},
                  {"file_error", nullptr}, {"reloaded", false}};
  const auto op = lock_operation(name);
  auto entry = get_entry(name);
  if (!entry) {
    log_.error("Plugin %s not found", name);
    return outcome;
  }
  // Anything but an object counts as an empty set of changes.
  const Json changes = config.is_object() ? config : Json::object();
  // Checked before anything is modified, so the exception leaves the instance and the tree as they
  // were.
  if (is_plugin_required(name) && changes.contains("enabled") && changes["enabled"] == Json(false))
    throw std::invalid_argument("Плагин " + name + " обязательный: enabled=false запрещён");
  auto& plugin = *entry->instance;
  ConfigLoader& loader = env_->config();
  try {
    // What a refused configuration gives back: the instance's map and the tree's entry.
    Json previous_config = plugin.config();
    // Stays empty if the tree had no entry for this plugin, which tells the rollback to erase the
    // entry instead of restoring one.
    std::optional<Json> previous_entry;
    // validate_config() takes no argument and judges the instance's own configuration, so the
    // changes must be merged before it is called.
    plugin.merge_config(changes);
    loader.mutate([&](Json& tree) {
      if (!tree.is_object()) tree = Json::object();
      if (!tree.contains("plugins") || !tree["plugins"].is_object()) tree["plugins"] = Json::object();
      Json& section = tree["plugins"];
      // Must be read before the next line, which creates the entry when it is absent.
      if (section.contains(name)) previous_entry = section[name];
      Json& own = section[name];
      if (!own.is_object()) own = Json::object();
      // The merge is one level deep: {"a": 1, "b": {"x": 1, "y": 2}} changed by {"b": {"x": 5}}
      // becomes {"a": 1, "b": {"x": 5}}, and "y" is gone.
      for (auto it = changes.begin(); it != changes.end(); ++it) own[it.key()] = it.value();
    });
    bool valid = false;
    try {
      // An exception here leaves valid at false, so it takes the same rollback path as a refusal.
      valid = plugin.validate_config();
    } catch (...) {
      log_.error("Plugin %s configuration validation raised: %s", name, error_text());
    }
    if (!valid) {
      log_.warning("Plugin %s configuration validation failed", name);
      // The instance and the tree are restored together so that they keep agreeing.
      plugin.set_config(previous_config);
      loader.mutate([&](Json& tree) {
        Json& section = tree["plugins"];
        if (previous_entry) {
          section[name] = *previous_entry;
        } else {
          section.erase(name);
        }
      });
      return outcome;
    }
    outcome["runtime_updated"] = true;
    auto [saved, file_error] = persist_plugin_config(loader, name, changes);
    outcome["file_saved"] = saved;
    outcome["file_error"] = file_error ? Json(*file_error) : Json();
    logs_->lifecycle(name, "config_applied");
    try {
      std::vector<std::string> keys;
      for (auto it = changes.begin(); it != changes.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      db::AuditEvent event;
      event.event_type = db::AuditEventType::config_change;
      event.action = "Plugin configuration updated: " + name;
      event.severity = db::AuditSeverity::medium;
      // Only the names of the changed keys are recorded, because the values may hold credentials.
      event.metadata = Json{{"plugin", name}, {"keys", keys}};
      db::AuditLogger(loader.get("audit", Json::object())).log_event(event);
    } catch (const std::exception& e) {
      log_.debug("Audit log skipped for plugin config: %s", e.what());
    }
    // The operation lock is already held, so the _locked variant is required; reload_plugin()
    // would wait for this same call to finish.
    if (auto_reload) outcome["reloaded"] = reload_plugin_locked(name);
    outcome["success"] = true;
    log_.info("Plugin %s configuration updated", name);
  } catch (const std::invalid_argument&) {
    // Passed on so that callers can tell a rejected argument from other errors, which are logged
    // and end with "success" still false.
    throw;
  } catch (...) {
    log_.error("Error updating plugin %s configuration: %s", name, error_text());
  }
  return outcome;
}

std::optional<Json> PluginManager::get_plugin_config(const std::string& name) const {
  auto entry = get_entry(name);
  if (!entry) return std::nullopt;
  return entry->instance->config();
}

std::optional<Json> PluginManager::get_plugin_config_schema(const std::string& name) const {
  auto entry = get_entry(name);
  // An empty schema is reported the same way as none.
  if (!entry || !entry->metadata.config_schema || entry->metadata.config_schema->empty()) return std::nullopt;
  return entry->metadata.config_schema;
}

Json PluginManager::check_plugin_compatibility(const std::string& name, const sdk::PluginMetadata* metadata) const {
  // Declared outside the branch so that the entry, and the metadata pointer taken from it, live
  // through the call below.
  std::shared_ptr<const PluginEntry> entry;
  if (!metadata) {
    entry = get_entry(name);
    if (entry) metadata = &entry->metadata;
  }
  return PluginLoader::check_plugin_compatibility(name, metadata, plugins_dir_, versions_, loaded_names(), log_);
}

Json PluginManager::information_record(const PluginEntry& entry) const {
  const auto& m = entry.metadata;
  Json compatibility = check_plugin_compatibility(entry.name, &m);
  Json r = Json::object();
  r["name"] = m.name.empty() ? entry.name : m.name;
  r["version"] = m.version.empty() ? "unknown" : m.version;
  r["description"] = m.description;
  r["author"] = m.author;
  r["status"] = sdk::to_text(entry.instance->status());
  r["permissions"] = m.permissions;
  r["is_required"] = is_plugin_required(entry.name);
  r["is_loaded"] = true;
  // Read before the object is moved into the record on the next line. The value from the
  // compatibility check wins over the one in the plugin's own metadata.
  Json min = compatibility.value("core_version_min", Json());
  r["compatibility"] = std::move(compatibility);
  r["core_version_min"] = !min.is_null() ? min : m.core_version_min ? Json(*m.core_version_min) : Json();
  return r;
}

Json PluginManager::get_all_plugins(bool include_available) const {
  Json out = Json::object();
  for (const auto& entry : plugins()) out[entry->name] = information_record(*entry);
  if (!include_available) return out;
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(mu_);
    check = is_required_;
  }
  Json available = discover_available_plugins();
  for (auto it = available.begin(); it != available.end(); ++it) {
    // A loaded plugin keeps its live record; the discovered one is ignored.
    if (out.contains(it.key())) continue;
    Json r = it.value();
    r["is_loaded"] = false;
    r["status"] = "available";
    // The callback is asked directly because is_plugin_required() answers false for plugins that
    // are not loaded.
    r["is_required"] = check ? check(it.key()) : false;
    out[it.key()] = std::move(r);
  }
  return out;
}

Json PluginManager::discover_available_plugins() const {
  Json out = Json::object();
  std::error_code ec;
  if (!fs::is_directory(plugins_dir_, ec)) return out;
  DistributionMode mode = loader_->distribution_mode();
  for (const auto& e : sorted_entries(plugins_dir_)) {
    std::string name = e.path().filename().string();
    if (!e.is_directory(ec) || name == "builtin") continue;
    fs::path dir = e.path();
    try {
      PluginCodeFile code = find_plugin_code_file(dir, mode);
      // A directory without a loadable code file is not listed.
      if (!code.compiled) continue;
      // This default remains when the directory has no module.json.
      Json compatibility = {{"is_compatible", false}, {"error", "Unknown"}};
      std::optional<ModuleMetadata> manifest;
      if (fs::is_regular_file(dir / "module.json", ec)) {
        try {
          manifest = ModuleMetadata::load(dir / "module.json");
          std::optional<std::string> min;
          if (manifest->core_version_min) min = manifest->core_version_min->to_string();
          auto [ok, error] = versions_.check_module_compatibility(manifest->name, manifest->version.to_string(), min);
          compatibility = {{"is_compatible", ok}, {"error", error ? Json(*error) : Json()},
                           {"core_version_min", min ? Json(*min) : Json()}};
        } catch (const std::exception& ex) {
          log_.warning("Не удалось загрузить метаданные для %s: %s", name, ex.what());
          compatibility = {{"is_compatible", false}, {"error", ex.what()}};
          // The check can throw after the manifest was read; dropping it keeps a failed manifest
          // from supplying metadata below.
          manifest.reset();
        }
      }
      // The metadata, without running the plugin's code: loaded, exported, or the manifest's.
      std::optional<sdk::PluginMetadata> metadata;
      if (auto loaded = get_entry(name)) {
        metadata = loaded->metadata;
      } else if (auto exported = read_exported_metadata(*code.compiled)) {
        metadata = std::move(exported);
      } else if (manifest) {
        sdk::PluginMetadata m;
        m.name = manifest->name;
        m.version = manifest->version.to_string();
        m.description = manifest->description.value_or("");
        m.author = manifest->author.value_or("");
        metadata = std::move(m);
      } else {
        log_.debug("Не удалось загрузить метаданные для %s: %s", name, "no exported metadata");
      }
      Json r = Json::object();
      // With no metadata from any source the directory name stands in.
      r["name"] = metadata ? metadata->name : name;
      r["version"] = metadata ? metadata->version : "unknown";
      r["description"] = metadata ? metadata->description : "";
      r["author"] = metadata ? metadata->author : "";
      r["permissions"] = metadata ? metadata->permissions : std::vector<std::string>{};
      r["compatibility"] = std::move(compatibility);
      r["path"] = dir.string();
      out[name] = std::move(r);
    } catch (const std::exception& ex) {
      log_.warning("Ошибка при обнаружении плагина %s: %s", name, ex.what());
      // A plugin whose inspection failed is still listed, marked incompatible with the error text.
      out[name] = {{"name", name},
                   {"version", "unknown"},
                   {"description", ""},
                   {"author", ""},
                   {"permissions", Json::array()},
                   {"compatibility", {{"is_compatible", false}, {"error", ex.what()}}},
                   {"path", dir.string()}};
    }
  }
  return out;
}

Json PluginManager::check_plugin_containers() const {
  Json out = Json::object();
  try {
    containers::ContainerService engine;
    if (!engine.available()) {
      log_.warning("ContainerService недоступен для проверки контейнеров плагинов");
      return out;
    }
    Json listing = engine.list_containers(true);
    // A failed listing gives the same empty object as an unavailable container service.
    if (!listing.value("success", false) || !listing.contains("containers")) return out;
    for (const auto& entry : plugins()) {
      Json matches = containers_of(listing["containers"], entry->name);
      // Plugins without containers get no key. If a later step throws, the matches gathered so far
      // are still returned.
      if (!matches.empty()) out[entry->name] = std::move(matches);
    }
  } catch (const std::exception& e) {
    log_.error("Ошибка при проверке контейнеров плагинов: %s", e.what());
  }
  return out;
}

// All or nothing: one unknown name rejects the whole list and leaves the previous order in place.
// An empty list is accepted and brings back load order.
bool PluginManager::set_execution_order(const std::vector<std::string>& names) {
  auto loaded = loaded_names();
  for (const auto& n : names) {
    if (!loaded.count(n)) {
      log_.warning("Plugin %s not found, skipping in execution order", n);
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    execution_order_ = names;
  }
  log_.info("Plugin execution order set: %s", Json(names).dump());
  return true;
}

std::vector<std::string> PluginManager::get_execution_order() const {
  {
    std::lock_guard lock(mu_);
    if (!execution_order_.empty()) return execution_order_;
  }
  // Called after the lock above is released, since plugin_names() takes mu_ itself.
  return plugin_names();
}

Json PluginManager::get_plugin_metrics(const std::string& name) const { return metrics_->get_plugin_metrics(name); }

Json PluginManager::get_all_plugin_metrics() const {
  Json out = Json::object();
  for (const auto& name : plugin_names()) out[name] = metrics_->get_plugin_metrics(name);
  return out;
}

Json PluginManager::get_plugin_logs(const std::string& name, int64_t limit, const std::optional<std::string>& level) const {
  // The plugin need not be loaded: unloading detaches the bridge but keeps the collected entries.
  return logs_->get_plugin_logs(name, limit, level);
}

std::pair<bool, std::optional<std::string>> persist_plugin_config(ConfigLoader& config, const std::string& name,
                                                                  const Json& plugin_config) {
  // Without a file path the tree is left untouched.
  if (config.config_file().empty()) return {false, std::string("Config file path is not set")};
  config.mutate([&](Json& tree) {
    if (!tree.is_object()) tree = Json::object();
    if (!tree.contains("plugins") || !tree["plugins"].is_object()) tree["plugins"] = Json::object();
    // Keys not mentioned in plugin_config keep their values, as the merge is key by key at the top
    // level.
    Json& own = tree["plugins"][name];
    if (!own.is_object()) own = Json::object();
    if (plugin_config.is_object())
      for (auto it = plugin_config.begin(); it != plugin_config.end(); ++it) own[it.key()] = it.value();
  });
  try {
    return persist_config_root(config);
  } catch (const std::exception& e) {
    // A write error becomes text for the caller; the change already made to the tree in memory
    // stays.
    return {false, std::string(e.what())};
  }
}

}  // namespace qv::extensions
