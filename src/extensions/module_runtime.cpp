/*
 * Starts and stops functional modules and gives each one a host adapter, through which it reaches
 * the web application, the admin menu, capabilities, audit and configuration. A start builds the
 * instance and runs on_load only while the module has no record, then runs on_start and mounts the
 * route groups queued in the adapter. A stop runs on_stop and withdraws capabilities and menu
 * items, but keeps the record, the instance and the mounted routes for the next start. The
 * lifecycle lock is held across module code, while mu_ guards the maps and the changing record
 * fields for short moments only.
 */
#include "extensions/module_runtime.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "admin/menu_manager.hpp"
#include "db/audit_logger.hpp"
#include "extensions/module_config.hpp"
#include "extensions/module_metadata.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/plugin_http_adapter.hpp"
#include "http/app.hpp"
#include "http/blueprint.hpp"
#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"

namespace qv::extensions {

namespace fs = std::filesystem;

namespace {

// The payload keys that emit_audit keeps; it drops all others before the event is built.
constexpr const char* kAuditKeys[] = {"scope", "action", "channel", "file_id", "subject_id", "subject_type"};

// A string comes back without quotes, any other value as its JSON text: the number 42 and the
// string "42" both give 42.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The message goes in as an argument of a fixed format, so a percent sign in a module's text is
// printed as it stands.
class CoreModuleLogger : public sdk::ModuleLogger {
 public:
  explicit CoreModuleLogger(const std::string& module_name) : log_("Module." + module_name) {}
  void info(const std::string& message) override { log_.info("%s", message); }
  void warning(const std::string& message) override { log_.warning("%s", message); }
  void error(const std::string& message) override { log_.error("%s", message); }

 private:
  Logger log_;
};

// A module route: its handler gets the SDK's request; an exception answers a plain 500.
http::Handler route_handler(std::shared_ptr<const std::function<sdk::Response(sdk::Request&)>> fn, Logger log) {
  // Captures by value, because the handler lives on in the application after the flush that made
  // it has returned.
  return [fn, log](http::RequestContext& ctx) -> http::Response {
    sdk::HostRequest host{ctx};
    sdk::Request request = to_sdk_request(ctx, host);
    try {
      // The answer is converted inside the try as well, so a reply that cannot be converted also
      // ends in the 500 below.
      return to_http_response((*fn)(request));
    } catch (...) {
      log.error("Module route %s failed: %s", ctx.request().path, exception_text(std::current_exception()));
    }
    return to_http_response(
        sdk::Response(sdk::api_error("Internal Server Error", {.code = "internal_error", .status_code = 500})));
  };
}

}  // namespace

// ---- host adapter -----------------------------------------------------------------------

ModuleHostAdapter::ModuleHostAdapter(std::string module_name, std::shared_ptr<const ModuleHostServices> services)
    : name_(std::move(module_name)), services_(std::move(services)), log_("core.functional_modules") {}

// Only queues the group. start_locked flushes the queue after on_start, so a module may register
// routes from on_load as well as from on_start.
void ModuleHostAdapter::register_http_blueprint(sdk::ModuleBlueprint blueprint) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(blueprint));
}

void ModuleHostAdapter::flush_http_blueprints(FunctionalModuleRuntime* runtime) {
  // The app function may itself be empty. Without an application the queue and the given record
  // both stay as they were.
  auto app = services_->app ? services_->app() : nullptr;
  if (!app) return;
  std::vector<sdk::ModuleBlueprint> queued;
  {
    // The swap empties the queue under the lock, so the mounting below runs without mu_ and a
    // group registered meanwhile lands in the new queue.
    std::lock_guard lock(mu_);
    queued.swap(queue_);
  }
  // The guard lives as long as the application keeps the blueprint; a weak pointer stops it from
  // keeping the module manager alive too.
  std::weak_ptr<ModuleManager> modules = services_->modules;
  for (auto& group : queued) {
    http::Blueprint bp{group.name, group.url_prefix};
    // An empty result lets the request go on to the route. The enabled state is asked at each
    // request, so the routes can stay mounted while the module is switched off and on.
    bp.before_request([modules, name = name_](http::RequestContext&) -> std::optional<http::Response> {
      auto manager = modules.lock();
      if (!manager || manager->is_module_enabled(name)) return std::nullopt;
      return http::Response::json(Json{{"success", false}, {"error", "Module " + name + " is disabled"}}, 404);
    });
    for (auto& route : group.routes) {
      // Shared, so that copies of the http handler use one module function and its captured state.
      auto fn = std::make_shared<const std::function<sdk::Response(sdk::Request&)>>(std::move(route.handler));
      // A route that names no methods answers GET; a given list is used unchanged.
      bp.route(route.rule, route.methods.empty() ? std::vector<std::string>{"GET"} : route.methods,
               route_handler(std::move(fn), log_));
    }
    // The name is recorded only after registration has returned, because start_locked takes a
    // non-empty list of names to mean that the routes are mounted.
    app->register_blueprint(bp);
    std::lock_guard lock(mu_);
    mounted_.push_back(group.name);
  }
  // Both accessors lock mu_, which is not recursive, so it must not be held here.
  if (runtime) {
    runtime->blueprint_names = mounted_blueprints();
    runtime->menu_item_ids = menu_item_ids();
  }
}

void ModuleHostAdapter::register_admin_menu_item(sdk::MenuItem item) {
  if (!services_->menus) throw std::runtime_error("menu_manager is not available on webserver");
  // An item without a module gets this one's name, the same name that stop_functional_module
  // passes when it removes the menu items.
  if (!item.module || item.module->empty()) item.module = name_;
  {
    std::lock_guard lock(mu_);
    // The copy kept here is what reregister_menu_items puts back after a stop.
    menu_items_.push_back(item);
  }
  services_->menus->register_dynamic_item(std::move(item));
}

// Works on a copy, so the menu manager is called without mu_ and the kept items remain for later
// restarts.
void ModuleHostAdapter::reregister_menu_items() {
  if (!services_->menus) return;
  std::vector<sdk::MenuItem> items;
  {
    std::lock_guard lock(mu_);
    items = menu_items_;
  }
  for (auto& item : items) services_->menus->register_dynamic_item(std::move(item));
}

std::vector<std::string> ModuleHostAdapter::mounted_blueprints() const {
  std::lock_guard lock(mu_);
  return mounted_;
}

std::vector<std::string> ModuleHostAdapter::menu_item_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& item : menu_items_) ids.push_back(item.id);
  return ids;
}

// The module's own name goes along as owner; stop_functional_module withdraws capabilities by that
// name.
void ModuleHostAdapter::register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider) {
  services_->capabilities->register_module(name, std::move(provider), name_);
}

std::shared_ptr<CapabilityProvider> ModuleHostAdapter::get_capability(const std::string& name) {
  return services_->capabilities ? services_->capabilities->get(name) : nullptr;
}

// Builds the event on the caller's thread and hands over only the writing. A payload {"action":
// "delete", "file_id": 7, "size": 3} gives action "delete", resource id "7" and metadata without
// size. A payload that is not an object keeps nothing, so the action becomes "file_event".
void ModuleHostAdapter::emit_audit(const std::string& event_type, const Json& payload) {
  Json kept = Json::object();
  for (const char* key : kAuditKeys)
    if (payload.is_object() && payload.contains(key)) kept[key] = payload[key];
  db::AuditEvent event;
  // An event type the parser does not know is recorded as file_operation rather than refused.
  event.event_type = db::parse_audit_event_type(event_type).value_or(db::AuditEventType::file_operation);
  event.action = kept.contains("action") ? as_text(kept["action"]) : "file_event";
  event.resource_type = "file";
  if (kept.contains("file_id")) event.resource_id = as_text(kept["file_id"]);
  event.severity = db::AuditSeverity::medium;
  event.result = "success";
  event.metadata = kept;
  Json section = services_->config ? services_->config->get("audit", Json::object()) : Json::object();
  try {
    // The job carries its own copies of the settings and the event, so it needs neither the
    // adapter nor the caller's payload. An empty post_background throws std::bad_function_call and
    // so also ends in the log line below.
    services_->post_background([section, event] { db::AuditLogger(section).log_event(event); });
  } catch (const std::exception&) {
    std::string keys;
    // Lists the key names without their values, for example 'action', 'file_id'.
    for (const auto& [k, v] : kept.items()) keys += (keys.empty() ? "" : ", ") + ("'" + k + "'");
    Logger("core.audit").info("Audit event module:%s action=%s metadata_keys=[%s]", name_, event.action, keys);
  }
}

void ModuleHostAdapter::register_owned_migration(const std::string& revision_id, sdk::MigrationStep upgrade,
                                                 sdk::MigrationStep downgrade) {
  sdk::get_module_migration_registry().register_migration(name_, revision_id, std::move(upgrade), std::move(downgrade));
}

// Metadata and configuration are read anew at each call. A module without a manifest or bindings
// passes a null Json as its bindings.
Json ModuleHostAdapter::module_config() const {
  auto md = services_->modules ? services_->modules->resolve_module_metadata(name_) : std::nullopt;
  Json root = services_->config ? services_->config->get_all() : Json::object();
  return read_bound_config(root, name_, md ? md->config_bindings.value_or(Json()) : Json());
}

// ---- runtime ----------------------------------------------------------------------------

ModuleRuntime::ModuleRuntime(ModuleHostServices services)
    : services_(std::make_shared<const ModuleHostServices>(std::move(services))) {}

// Makes the mutex at the first request for a name and never removes it, so start and stop of one
// module meet on the same object. mu_ covers the lookup only, not the wait for the returned lock.
std::shared_ptr<std::mutex> ModuleRuntime::lifecycle_lock(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& l = locks_[name];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// Hands out the live record; its changing fields must still be read and written under mu_.
std::shared_ptr<FunctionalModuleRuntime> ModuleRuntime::record(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(name);
  return it == runtimes_.end() ? nullptr : it->second;
}

// Copies the record under mu_, so the caller's lists and flag do not change later. The instance,
// context and adapter in the copy are still the live ones.
std::optional<FunctionalModuleRuntime> ModuleRuntime::get_runtime(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(name);
  if (it == runtimes_.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::string> ModuleRuntime::runtime_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, r] : runtimes_) out.push_back(name);
  return out;
}

std::vector<std::string> ModuleRuntime::start_functional_modules() {
  std::vector<std::string> started;
  auto manager = services_->modules;
  if (!manager) return started;
  // Has to come before the loop, because start_locked refuses modules by their enabled flag.
  apply_disabled_from_config(*manager, services_->config ? services_->config->get_all() : Json::object());
  // An on_load error ends the loop; modules started before it keep running.
  for (const auto& name : manager->module_names_of_type(ModuleType::functional))
    if (start_functional_module(name)) started.push_back(name);
  return started;
}

// The mutex is not recursive, so code run from on_load or on_start must not start or stop its own
// module.
bool ModuleRuntime::start_functional_module(const std::string& name) {
  auto lock = lifecycle_lock(name);
  std::lock_guard hold(*lock);
  return start_locked(name);
}

// The caller must hold the module's lifecycle lock. A module that already runs gives true without
// a second on_start.
bool ModuleRuntime::start_locked(const std::string& name) {
  auto manager = services_->modules;
  if (!manager) return false;
  auto info = manager->get_module(name);
  auto code = manager->get_module_class(name);
  if (!info || !info->is_enabled || !code || !code->create) return false;

  auto rec = record(name);
  if (rec) {
    std::lock_guard l(mu_);
    if (rec->started) return true;
  }
  bool fresh = !rec;
  if (fresh) {
    auto instance = manager->create_module_instance(name);
    if (!instance) return false;
    auto ctx = std::make_shared<sdk::ModuleContext>(name, std::make_shared<CoreModuleLogger>(name));
    if (!info->module_path.empty()) ctx->set_module_path(info->module_path.string());
    auto adapter = std::make_shared<ModuleHostAdapter>(name, services_);
    // Attached before on_load, so the module can already register routes, menu items and
    // capabilities there.
    ctx->attach_host(adapter);
    instance->on_load(*ctx);  // an error here reaches the caller
    rec = std::make_shared<FunctionalModuleRuntime>();
    rec->name = name;
    rec->instance = std::move(instance);
    rec->context = std::move(ctx);
    rec->adapter = std::move(adapter);
    // Stored only when every part is filled in, so other threads do not find a half-built record.
    std::lock_guard l(mu_);
    runtimes_[name] = rec;
  }
  // A failure from here on leaves the record with started false; the next start then skips on_load
  // and tries on_start again.
  try {
    // Menu items removed by a stop come back with the module.
    if (!fresh) rec->adapter->reregister_menu_items();
    rec->instance->on_start();
    // Groups stay mounted across a stop, so a restart skips the flush and only refreshes the menu
    // ids.
    if (rec->adapter->mounted_blueprints().empty()) {
      // The flush fills a local record, so the shared one changes only under mu_ and mu_ is not
      // held while routes are mounted.
      FunctionalModuleRuntime copy;
      rec->adapter->flush_http_blueprints(&copy);
      std::lock_guard l(mu_);
      rec->blueprint_names = std::move(copy.blueprint_names);
      rec->menu_item_ids = std::move(copy.menu_item_ids);
    } else {
      auto ids = rec->adapter->menu_item_ids();
      std::lock_guard l(mu_);
      if (rec->menu_item_ids != ids) rec->menu_item_ids = std::move(ids);
    }
    {
      // Set last, since apply_runtime_config takes this flag as leave to call the module's hook.
      std::lock_guard l(mu_);
      rec->started = true;
    }
    log_.info("Functional module started: %s", name);
    return true;
  } catch (...) {
    log_.exception("Failed to start functional module %s: %s", name, exception_text(std::current_exception()));
    return false;
  }
}

bool ModuleRuntime::stop_functional_module(const std::string& name) {
  auto lock = lifecycle_lock(name);
  std::lock_guard hold(*lock);
  auto rec = record(name);
  // Without a record on_stop has nothing to run on, but an on_load that failed may have registered
  // capabilities, so they are withdrawn all the same.
  if (!rec) {
    if (services_->capabilities) services_->capabilities->unregister_module(name);
    return true;
  }
  // An error in on_stop is only logged, so the withdrawal below still takes place.
  try {
    rec->instance->on_stop();
  } catch (...) {
    log_.exception("on_stop failed for %s: %s", name, exception_text(std::current_exception()));
  }
  // Comes after on_stop, so the module's capabilities are still registered while it shuts down.
  if (services_->capabilities) services_->capabilities->unregister_module(name);
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    ids = rec->menu_item_ids;
  }
  if (services_->menus) services_->menus->remove_module_menu_items(name, ids);
  {
    std::lock_guard l(mu_);
    rec->started = false;
  }
  log_.info("Functional module stopped: %s", name);
  return true;
}

bool ModuleRuntime::apply_runtime_config(const std::string& name) {
  auto manager = services_->modules;
  if (!manager) return false;
  auto info = manager->get_module(name);
  if (!info || !info->metadata.runtime_config_apply || info->module_path.empty()) return false;
  qv_module_config_apply_fn fn = nullptr;
  try {
    // Loaded before the checks for a web server and a running module, so a missing file is logged
    // even when the hook would not be called.
    fn = load_runtime_apply_callable(info->module_path.string(), *info->metadata.runtime_config_apply);
  } catch (const std::exception& e) {
    log_.error("Failed to apply runtime config for %s: %s", name, e.what());
    return false;
  }
  if (!fn || !services_->web_present || !services_->web_present()) return false;
  auto rec = record(name);
  {
    // The started flag is changed by other threads under mu_, so it is read under it; the hook
    // then runs without that lock.
    std::lock_guard l(mu_);
    if (!rec || !rec->started) return false;
  }
  try {
    fn(rec->adapter.get());
    return true;
  } catch (...) {
    log_.error("Failed to apply runtime config for %s: %s", name, exception_text(std::current_exception()));
    return false;
  }
}

qv_module_config_apply_fn load_runtime_apply_callable(const std::string& module_dir, const std::string& hook) {
  static const Logger log("core.module_config");
  // The text "setup:apply" names the function apply in setup.so of the module's directory.
  auto parsed = parse_runtime_config_apply(hook);
  if (!parsed) return nullptr;
  auto [stem, callable] = *parsed;
  fs::path file = fs::path(module_dir) / (stem + ".so");
  std::error_code ec;
  // The stem names a file of the module's own directory, nothing outside it.
  bool plain = stem.find('/') == std::string::npos && stem != "." && stem != "..";
  if (!plain || !fs::is_regular_file(file, ec)) {
    log.warning("runtime_config_apply file not found: %s", file.string());
    return nullptr;
  }
  // RTLD_NOW makes unresolved symbols fail here rather than in a later call, RTLD_LOCAL keeps the
  // library's symbols from others, and RTLD_NODELETE keeps its code in memory so the returned
  // pointer stays valid.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* err = dlerror();
    throw std::runtime_error(err ? err : "cannot load " + file.string());
  }
  // The cast cannot check the signature; the exported function must match
  // qv_module_config_apply_fn.
  auto fn = reinterpret_cast<qv_module_config_apply_fn>(dlsym(handle, callable.c_str()));
  if (!fn) log.warning("runtime_config_apply callable missing: %s", callable);
  return fn;
}

}  // namespace qv::extensions
