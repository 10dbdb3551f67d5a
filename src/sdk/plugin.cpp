/*
 * The common base of plugins: it reads their metadata, holds their configuration and request
 * hooks, and moves them through their lifecycle. initialize() fills metadata_ and config_ from the
 * plugin and its context; until it succeeds, the display name is "unknown". mu_ guards metadata_,
 * config_ and request_hooks_, and getters return copies made under it. Helpers such as
 * display_name() and is_enabled() take mu_ themselves, so they are called only once the lock has
 * been released.
 */
#include "quillvane/plugin.hpp"

namespace qv::sdk {

namespace {

// Lenient by design of its checks: a value that is not an array gives an empty list, and entries
// that are not strings are dropped, so ["a", 1, "b"] gives a and b.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// False, null, 0 and "" count as false.
bool counts_as_false(const Json& v) {
  // Arrays and objects count as true even when empty, and so does the text "false".
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get<std::string>().empty());
}

bool one_of(std::string_view name, const auto& names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

const char* to_text(PluginStatus status) {
  switch (status) {
    case PluginStatus::loaded: return "loaded";
    case PluginStatus::started: return "started";
    case PluginStatus::stopped: return "stopped";
    case PluginStatus::error: return "error";
    case PluginStatus::disabled: return "disabled";
  }
  return "error";
}

std::optional<PluginStatus> plugin_status_from_text(std::string_view text) {
  for (auto s : {PluginStatus::loaded, PluginStatus::started, PluginStatus::stopped, PluginStatus::error,
                 PluginStatus::disabled})
    if (text == to_text(s)) return s;
  return std::nullopt;
}

// Absent optional fields are written as null, so the set of keys is the same for every plugin.
// from_json reads such a null back as absent.
Json PluginMetadata::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["version"] = version;
  out["description"] = description;
  out["author"] = author;
  out["dependencies"] = dependencies;
  out["permissions"] = permissions;
  out["config_schema"] = config_schema ? *config_schema : Json();
  out["core_version_min"] = core_version_min ? Json(*core_version_min) : Json();
  return out;
}

// Only a non-empty name and version are required, and the version's format is not checked here.
// Optional fields of the wrong type are treated as absent instead of failing the load.
PluginMetadata PluginMetadata::from_json(const Json& value) {
  if (!value.is_object()) throw ValueError("Plugin metadata must be a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  PluginMetadata m;
  auto name = text("name");
  auto version = text("version");
  if (!name || name->empty()) throw ValueError("Plugin metadata needs a name");
  if (!version || version->empty()) throw ValueError("Plugin metadata needs a version");
  m.name = *name;
  m.version = *version;
  m.description = text("description").value_or("");
  m.author = text("author").value_or("");
  // The contains() test is needed because operator[] on a const Json has undefined behaviour when
  // the key is missing.
  if (value.contains("dependencies")) m.dependencies = texts_of(value["dependencies"]);
  if (value.contains("permissions")) m.permissions = texts_of(value["permissions"]);
  if (auto it = value.find("config_schema"); it != value.end() && it->is_object()) m.config_schema = *it;
  m.core_version_min = text("core_version_min");
  return m;
}

PluginLogger::~PluginLogger() = default;
PluginMetrics::~PluginMetrics() = default;
PluginContext::~PluginContext() = default;

BasePlugin::BasePlugin(PluginContext& context) : context_(context) {}
BasePlugin::~BasePlugin() = default;

std::optional<PluginMetadata> BasePlugin::metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

Json BasePlugin::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void BasePlugin::set_config(Json config) {
  std::lock_guard lock(mu_);
  // Anything but an object is replaced by {}, so config_ can always be searched and assigned by
  // key, as is_enabled and merge_config do.
  config_ = config.is_object() ? std::move(config) : Json::object();
}

// Merges the top level only: {"a":{"y":2}} over {"a":{"x":1}} leaves {"a":{"y":2}}. A null in
// changes is stored as null and does not remove the key.
void BasePlugin::merge_config(const Json& changes) {
  if (!changes.is_object()) return;
  std::lock_guard lock(mu_);
  for (auto it = changes.begin(); it != changes.end(); ++it) config_[it.key()] = it.value();
}

// Turns a failure into a false result and the error status. If get_metadata or get_config throws,
// the previous metadata_ and config_ stay as they were, since both are assigned only after the two
// calls succeed.
bool BasePlugin::initialize() {
  try {
    PluginMetadata m = get_metadata();
    Json config = context_.get_config();
    {
      // The calls into the plugin and its context are done before this lock, so they may use
      // methods that take mu_. Both fields change under one lock, so get_status never pairs new
      // metadata with an old configuration.
      std::lock_guard lock(mu_);
      metadata_ = std::move(m);
      config_ = config.is_object() ? std::move(config) : Json::object();
    }
    set_status(PluginStatus::loaded);
    context_.get_logger().info("Plugin " + display_name() + " initialized");
    return true;
  } catch (const std::exception& e) {
    context_.get_logger().error(std::string("Error initializing plugin: ") + e.what());
  } catch (...) {
    context_.get_logger().error("Error initializing plugin: unknown error");
  }
  set_status(PluginStatus::error);
  return false;
}

bool BasePlugin::is_enabled() const {
  std::lock_guard lock(mu_);
  auto it = config_.find("enabled");
  // A plugin is enabled unless its configuration says otherwise: a missing key means enabled,
  // while false, null, 0 or "" disables it.
  return it == config_.end() || !counts_as_false(*it);
}

std::string BasePlugin::display_name() const {
  std::lock_guard lock(mu_);
  return metadata_ ? metadata_->name : std::string("unknown");
}

// True tells the caller to skip its work. The logged name is the label if given, else the metadata
// name, else the context's name for the plugin, which is there even before initialize().
bool BasePlugin::skip_if_disabled(const std::string& label) {
  if (is_enabled()) return false;
  std::string name = label;
  if (name.empty()) {
    std::lock_guard lock(mu_);
    name = metadata_ ? metadata_->name : context_.plugin_name();
  }
  context_.get_logger().info(name + " plugin is disabled");
  return true;
}

void BasePlugin::stop() {
  // Runs before the status changes, so if it throws, the plugin is not marked as stopped.
  on_stop();
  set_status(PluginStatus::stopped);
  context_.get_logger().info("Plugin " + display_name() + " stopped");
}

void BasePlugin::on_stop() {}

void BasePlugin::reload() {
  stop();
  initialize();
  start();
}

bool BasePlugin::validate_config() { return true; }

std::vector<SchemaMigration> BasePlugin::get_schema_migrations() { return {}; }

void BasePlugin::initialize_async() {}

// Admin names go to the context and request names are kept in this object; a name in neither list
// throws ValueError. The priority is passed on for admin hooks only, while request hooks keep
// their order of registration.
void BasePlugin::register_hook(const std::string& hook_name, HookHandler handler, int priority) {
  if (one_of(hook_name, AdminHookType::ALL)) {
    try {
      // Only UnavailableError is caught, and control then falls to the throw at the end, so the
      // plugin sees a ValueError. Other exceptions from the context reach the plugin unchanged.
      context_.register_admin_hook(hook_name, std::move(handler), priority);
      return;
    } catch (const UnavailableError&) {
      // No admin hook manager: an admin hook name is then no name this plugin can keep.
    }
  } else if (one_of(hook_name, RequestHookType::ALL)) {
    {
      std::lock_guard lock(mu_);
      request_hooks_[hook_name].push_back(std::move(handler));
    }
    context_.get_logger().debug("Registered hook: " + hook_name);
    return;
  }
  throw ValueError("Unknown hook name: " + hook_name);
}

// Gives a copy, so handlers can be run without holding mu_ and may register further hooks; those
// appear at the next call. An unknown name gives an empty list.
std::vector<HookHandler> BasePlugin::get_hooks(const std::string& hook_name) const {
  std::lock_guard lock(mu_);
  auto it = request_hooks_.find(hook_name);
  return it == request_hooks_.end() ? std::vector<HookHandler>{} : it->second;
}

Json BasePlugin::get_status() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  out["name"] = metadata_ ? metadata_->name : "unknown";
  out["version"] = metadata_ ? metadata_->version : "unknown";
  out["status"] = to_text(status());
  out["config"] = config_;
  return out;
}

}  // namespace qv::sdk
