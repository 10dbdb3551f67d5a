/*
 * Connects modules to the core. ModuleContext forwards a module's registrations to the attached
 * ModuleHost, and BaseModule records the module's status as its lifecycle methods run. Migration
 * steps wait in one process-wide registry, guarded by a mutex, until apply_owned_migrations copies
 * out a module's steps and runs them; steps must therefore be registered before that call. The
 * rest checks version ranges and turns enums and menu items into text and JSON.
 */
#include "quillvane/module.hpp"

#include "quillvane/errors.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace qv::sdk {

Version parse_version(std::string_view text) { return Version::parse(text); }

// Both bounds are inclusive and an absent one does not limit: with min and max both "1.2.0", core
// "1.2.0" passes. Text that does not parse as a version throws std::invalid_argument instead of
// returning false.
bool is_core_compatible(std::string_view module_version, std::string_view core_version,
                        const std::optional<std::string>& core_version_min,
                        const std::optional<std::string>& core_version_max) {
  Version core = Version::parse(core_version);
  if (core_version_min && core < Version::parse(*core_version_min)) return false;
  if (core_version_max && core > Version::parse(*core_version_max)) return false;
  // Parsed only to reject a malformed module version, by the exception; the value itself plays no
  // part in the result. A core outside the bounds has already returned false by now.
  Version::parse(module_version);
  return true;
}

const char* to_text(ModuleStatus status) {
  switch (status) {
    case ModuleStatus::loaded: return "loaded";
    case ModuleStatus::started: return "started";
    case ModuleStatus::stopped: return "stopped";
    case ModuleStatus::error: return "error";
    case ModuleStatus::disabled: return "disabled";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so compilers can warn when a new enumerator lacks a case.
  return "error";
}

const char* to_text(MenuItemType type) {
  switch (type) {
    case MenuItemType::core: return "core";
    case MenuItemType::module: return "module";
    case MenuItemType::plugin: return "plugin";
    case MenuItemType::settings: return "settings";
  }
  return "module";
}

// Searches through to_text, so the spellings are kept in one place. A new enumerator must also be
// added to this list, or its text will not be recognised.
std::optional<MenuItemType> menu_item_type_from_text(std::string_view text) {
  for (MenuItemType t : {MenuItemType::core, MenuItemType::module, MenuItemType::plugin, MenuItemType::settings})
    if (text == to_text(t)) return t;
  return std::nullopt;
}

Json MenuItem::to_json() const {
  // Each inner pair starts with a string, which is what makes Json read the outer braces as an
  // object and not as an array.
  Json out{{"id", id},     {"type", to_text(type)}, {"label", label},       {"icon", icon},
           {"path", path}, {"priority", priority},  {"required", required}, {"permissions", permissions}};
  if (module && !module->empty()) out["module"] = *module;
  if (plugin && !plugin->empty()) out["plugin"] = *plugin;
  if (visible_if && !visible_if->is_null() && !visible_if->empty()) out["visible_if"] = *visible_if;
  // Children are written by the same method, to whatever depth the menu has. An item without
  // children gets no "children" key at all, not an empty list.
  if (!children.empty()) {
    Json list = Json::array();
    for (const auto& c : children) list.push_back(c.to_json());
    out["children"] = std::move(list);
  }
  return out;
}

ModuleHost::~ModuleHost() = default;
// The default for a host without key management; ModuleContext::get_api_key_manager turns this
// null into an UnavailableError.
std::shared_ptr<APIKeyManager> ModuleHost::api_key_manager() { return nullptr; }
ModuleLogger::~ModuleLogger() = default;

ModuleContext::ModuleContext(std::string module_name, std::shared_ptr<ModuleLogger> logger)
    : module_name_(std::move(module_name)), logger_(std::move(logger)) {}
ModuleContext::~ModuleContext() = default;

// The registering calls go through here, so using them before a host is attached throws instead of
// dereferencing null.
ModuleHost& ModuleContext::require_host() const {
  if (!host_) throw std::runtime_error("ModuleContext host adapter is not attached");
  return *host_;
}

void ModuleContext::register_http_blueprint(ModuleBlueprint blueprint) {
  require_host().register_http_blueprint(std::move(blueprint));
}
void ModuleContext::register_admin_menu_item(MenuItem item) { require_host().register_admin_menu_item(std::move(item)); }
void ModuleContext::register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider) {
  require_host().register_capability(name, std::move(provider));
}
std::shared_ptr<CapabilityProvider> ModuleContext::get_capability(const std::string& name) const {
  // A lookup without a host answers null, the same as "no such capability", so callers need one
  // null check and no handler.
  return host_ ? host_->get_capability(name) : nullptr;
}
void ModuleContext::emit_audit(const std::string& event_type, const Json& payload) {
  require_host().emit_audit(event_type, payload);
}
void ModuleContext::register_owned_migration(const std::string& revision_id, MigrationStep upgrade,
                                             MigrationStep downgrade) {
  require_host().register_owned_migration(revision_id, std::move(upgrade), std::move(downgrade));
}
// Never returns null. A missing host shows as std::runtime_error from require_host, a host without
// a key manager as UnavailableError.
std::shared_ptr<APIKeyManager> ModuleContext::get_api_key_manager() const {
  auto keys = require_host().api_key_manager();
  if (!keys) throw UnavailableError("API key manager is not available");
  return keys;
}

BaseModule::BaseModule() = default;
BaseModule::~BaseModule() = default;
// Keeps the address and not a copy, so the context must outlive every later use through context_.
void BaseModule::on_load(ModuleContext& context) { context_ = &context; }
void BaseModule::on_start() { set_status(ModuleStatus::started); }
void BaseModule::on_stop() { set_status(ModuleStatus::stopped); }
void BaseModule::on_unload() { set_status(ModuleStatus::disabled); }

// mu guards both containers. They hold the same set of keys, which is why list_for_module can call
// at() on each key of order without a check.
struct ModuleMigrationRegistry::State {
  mutable std::mutex mu;
  std::vector<std::string> order;  // keys "<module>:<revision>" in first-registration order
  std::map<std::string, ModuleMigrationSpec> specs;
};

ModuleMigrationRegistry::ModuleMigrationRegistry() : state_(std::make_unique<State>()) {}
ModuleMigrationRegistry::~ModuleMigrationRegistry() = default;

void ModuleMigrationRegistry::register_migration(const std::string& module_name, const std::string& revision_id,
                                                 MigrationStep upgrade, MigrationStep downgrade) {
  std::string key = module_name + ":" + revision_id;
  std::lock_guard lock(state_->mu);
  // Registering a key again replaces its steps but keeps its place: after a:1, a:2, a:1 the order
  // is still a:1, a:2, with the newer steps under a:1.
  if (!state_->specs.count(key)) state_->order.push_back(key);
  state_->specs[key] = ModuleMigrationSpec{revision_id, module_name, std::move(upgrade), std::move(downgrade)};
}

// Returns copies, so the caller can run the steps after the lock is released, and a step may
// itself use the registry.
std::vector<ModuleMigrationSpec> ModuleMigrationRegistry::list_for_module(const std::string& module_name) const {
  std::vector<ModuleMigrationSpec> out;
  std::lock_guard lock(state_->mu);
  for (const auto& key : state_->order) {
    const auto& spec = state_->specs.at(key);
    if (spec.module_name == module_name) out.push_back(spec);
  }
  return out;
}

std::optional<ModuleMigrationSpec> ModuleMigrationRegistry::get(const std::string& module_name,
                                                               const std::string& revision_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->specs.find(module_name + ":" + revision_id);
  if (it == state_->specs.end()) return std::nullopt;
  return it->second;
}

ModuleMigrationRegistry& get_module_migration_registry() {
  // Allocated once and never deleted, so the registry stays usable while other static objects are
  // being destroyed at exit. Initialisation of a local static is thread-safe.
  static auto* registry = new ModuleMigrationRegistry;
  return *registry;
}

// Runs every registered upgrade of the module on each call, with no record here of earlier runs.
// It returns true or throws, never false.
bool apply_owned_migrations(const std::string& module_name, ModuleLogger& logger) {
  auto specs = get_module_migration_registry().list_for_module(module_name);
  // Revisions run in text order, not in the order of registration: "0002" comes before "0010", but
  // "10" comes before "9", so numeric ids need equal widths.
  std::stable_sort(specs.begin(), specs.end(),
                   [](const ModuleMigrationSpec& a, const ModuleMigrationSpec& b) { return a.revision_id < b.revision_id; });
  for (const auto& spec : specs) {
    std::string label = module_name + ":" + spec.revision_id;
    try {
      if (spec.upgrade) spec.upgrade();
    } catch (const std::exception& e) {
      logger.error("Module migration " + label + " failed: " + e.what());
      // Rethrown so that later revisions, which may build on this one, do not run. Steps that
      // already finished are not undone here.
      throw;
    }
    logger.info("Module migration applied: " + label);
  }
  return true;
}

DatabaseDriverPort::~DatabaseDriverPort() = default;
ServiceDiscoveryProviderPort::~ServiceDiscoveryProviderPort() = default;

}  // namespace qv::sdk
