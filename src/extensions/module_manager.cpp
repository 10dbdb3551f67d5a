/*
 * Keeps the registry of modules and loads directory modules from shared objects. A load runs from
 * module.json through a type check and a core version check to dlopen, and ends in
 * register_module, which stores the record, the name under its type and the code class under one
 * mutex. Readers copy data out under that mutex, so logging and module code run with it released.
 * Registration marks a module enabled, so the configuration's disabled list has to be applied
 * after loading. The persist functions edit that list in the configuration and leave the registry
 * as it is.
 */
#include "extensions/module_manager.hpp"

#include <dlfcn.h>

#include <algorithm>

#include "extensions/container_matches.hpp"
#include "containers/container_service.hpp"
#include "kernel/config_loader.hpp"

namespace qv::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompiled = ".so";

// Directory entries that may hold a module: visible directories with a module.json.
std::vector<fs::path> module_dirs_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code overload, a missing or unreadable directory gives an empty iteration
  // instead of an exception. The iteration order is whatever the file system returns.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // is_directory follows symbolic links, so a link to a module directory counts. The manifest is
    // not tested here; callers pair this list with has_manifest.
    if (name.starts_with(".") || !e.is_directory(ec)) continue;
    out.push_back(e.path());
  }
  return out;
}

bool has_manifest(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "module.json", ec);
}

// A default Json is null, so absent texts appear in the reports as null rather than as a missing
// key.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Modules registered without a path, which is the default of register_module, are reported as ".".
std::string path_text(const fs::path& p) { return p.empty() ? std::string(".") : p.string(); }

// A manifest name used as a file stem must stay a plain file name.
bool plain_stem(const std::string& s) { return !s.empty() && s.find('/') == std::string::npos && s != "." && s != ".."; }

}  // namespace

std::vector<sdk::ModuleSchemaMigration> ModuleClass::get_schema_migrations() const {
  std::vector<sdk::ModuleSchemaMigration> out;
  // The module fills a vector owned by the core through the pointer. A module without this entry
  // point yields an empty list.
  if (schema_migrations) schema_migrations(&out);
  return out;
}

std::optional<fs::path> find_module_code_file(const fs::path& dir, const std::string& name) {
  std::string underscored = name;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  // The order decides which file wins. For "my-driver" the candidates are my-driver.so,
  // my_driver.so and module.so. A name containing a slash loses its first two candidates but can
  // still be served by module.so.
  for (const std::string& stem : {name, underscored, std::string("module")}) {
    if (!plain_stem(stem)) continue;
    fs::path file = dir / (stem + std::string(kCompiled));
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

ModuleClass open_module_code(const fs::path& file) {
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call.
  // RTLD_LOCAL keeps a module's symbols out of the lookups of other modules, which matters because
  // they export the same entry point names. RTLD_NODELETE keeps the code mapped, so function
  // pointers and vtables stay valid for instances that are still alive.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // dlerror returns the text of the latest failure and clears it, so it is read once into a
    // variable.
    const char* err = dlerror();
    throw std::runtime_error(err ? err : "cannot load " + file.string());
  }
  ModuleClass out;
  out.name = file.stem().string();
  out.file = file;
  auto abi = reinterpret_cast<qv_module_abi_version_fn>(dlsym(handle, "qv_module_abi_version"));
  out.create = reinterpret_cast<qv_module_create_fn>(dlsym(handle, "qv_module_create"));
  out.schema_migrations =
      reinterpret_cast<qv_module_schema_migrations_fn>(dlsym(handle, "qv_module_schema_migrations"));
  // An object without the version entry point is treated like one without a factory: create is
  // null and the caller reports that no module class was found. The schema entry point is optional
  // and does not count here.
  if (!abi || !out.create) {
    out.create = nullptr;
    return out;
  }
  // The version is compared before anything else in the module is called, since a module built for
  // another ABI may disagree about the layout of shared types. load_module_from_path catches the
  // exception and logs it.
  if (int version = abi(); version != QV_MODULE_ABI_VERSION)
    throw std::runtime_error("built for module ABI " + std::to_string(version) + ", the core has " +
                             std::to_string(QV_MODULE_ABI_VERSION));
  return out;
}

ModuleManager::ModuleManager(fs::path modules_dir, fs::path resource_modules_dir)
    : modules_dir_(std::move(modules_dir)), resource_modules_dir_(std::move(resource_modules_dir)) {
  // Creates an empty list for each type in kModuleTypes, because module_names_of_type reads with
  // at(), which throws for a missing key. A type left out of that array would throw until its
  // first registration.
  for (ModuleType t : kModuleTypes) by_type_[t];
}

// Callers test whether the optional is set, not its text: an empty string is still a refusal. A
// manifest without core_version_min is accepted without asking the version manager.
std::optional<std::string> ModuleManager::compatibility_refusal(const std::string& name, const ModuleMetadata& md) const {
  if (!md.core_version_min) return std::nullopt;
  auto [ok, reason] =
      versions_.check_module_compatibility(name, md.version.to_string(), md.core_version_min->to_string(), "minor");
  if (ok) return std::nullopt;
  // A refusal that comes without a reason must still be a set optional, or the module would pass
  // as compatible.
  return reason.value_or("");
}

bool ModuleManager::register_module(const std::string& name, ModuleType type,
                                    std::shared_ptr<const ModuleClass> module_class,
                                    const std::optional<ModuleMetadata>& metadata, const fs::path& module_path,
                                    bool is_required) {
  try {
    // load_module_from_path has made this check already; it is repeated for callers that register
    // directly with a manifest.
    if (metadata) {
      if (auto refusal = compatibility_refusal(name, *metadata)) {
        log_.error("Модуль %s несовместим с текущей версией ядра: %s", name, *refusal);
        return false;
      }
    }
    ModuleInfo info;
    info.name = name;
    info.module_type = type;
    if (metadata) {
      info.metadata = *metadata;
      info.version = metadata->version.to_string();
      info.has_metadata = true;
    } else {
      info.metadata = ModuleMetadata(name, "1.0.0", std::string(to_text(type)), versions_.get_core_version_string());
      info.version = "unknown";
    }
    info.module_path = module_path;
    info.is_loaded = true;
    // Registering a name again also enables it again, so a module disabled earlier has to be
    // disabled once more afterwards.
    info.is_enabled = true;
    info.is_required = is_required;
    // Copied for the log line below, because info is moved into the registry before that line
    // runs.
    std::string version = info.version;
    {
      // One lock covers the three containers, so no reader can see the record without its type
      // entry and class. It is released before logging.
      std::lock_guard lock(mu_);
      // A known name is overwritten in place and keeps its position in the registration order; a
      // new one goes to the end. classes_ is handled the same way below.
      auto it = std::find_if(modules_.begin(), modules_.end(), [&](const ModuleInfo& m) { return m.name == name; });
      if (it != modules_.end()) {
        *it = std::move(info);
      } else {
        modules_.push_back(std::move(info));
      }
      by_type_[type].push_back(name);
      auto c = std::find_if(classes_.begin(), classes_.end(), [&](const auto& p) { return p.first == name; });
      if (c != classes_.end()) {
        c->second = std::move(module_class);
      } else {
        classes_.emplace_back(name, std::move(module_class));
      }
    }
    log_.info("Модуль %s (%s) версии %s зарегистрирован", name, std::string(to_text(type)), version);
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка при регистрации модуля %s: %s", name, e.what());
    return false;
  }
}

// Returns false, with a log entry, for each failure, so one bad module does not stop the others.
// The manifest, type and version checks come before the shared object is opened, because dlopen
// already runs the static initialisers of the module.
bool ModuleManager::load_module_from_path(const fs::path& dir) {
  fs::path manifest = dir / "module.json";
  if (!has_manifest(dir)) {
    log_.warning("Файл метаданных не найден: %s", manifest.string());
    return false;
  }
  try {
    ModuleMetadata md = ModuleMetadata::load(manifest);
    auto type = module_type_from_text(md.module_type);
    if (!type) {
      log_.error("Неизвестный тип модуля: %s", md.module_type);
      return false;
    }
    if (auto refusal = compatibility_refusal(md.name, md)) {
      log_.error("Модуль %s несовместим: %s", md.name, *refusal);
      return false;
    }
    auto file = find_module_code_file(dir, md.name);
    if (!file) {
      log_.error("Главный файл модуля не найден в %s", dir.string());
      return false;
    }
    auto code = std::make_shared<ModuleClass>(open_module_code(*file));
    // A null create covers both a missing factory and a missing ABI version function, as set in
    // open_module_code.
    if (!code->create) {
      log_.error("Класс модуля не найден в %s", file->string());
      return false;
    }
    return register_module(md.name, *type, std::move(code), md, dir, false);
  } catch (const std::exception& e) {
    log_.exception("Ошибка при загрузке модуля из %s: %s", dir.string(), e.what());
    return false;
  }
}

// Evaluated on each call, so a directory created while the process runs is picked up by the next
// search.
std::vector<fs::path> ModuleManager::search_dirs() const {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!modules_dir_.empty() && fs::is_directory(modules_dir_, ec)) out.push_back(modules_dir_);
  // equivalent compares the directories themselves rather than their spelling, so a link or a
  // relative path to the same place is not searched twice. If modules_dir does not exist the
  // comparison gives false and the resource directory is still used.
  if (!resource_modules_dir_.empty() && fs::is_directory(resource_modules_dir_, ec) &&
      !fs::equivalent(resource_modules_dir_, modules_dir_, ec))
    out.push_back(resource_modules_dir_);
  return out;
}

Json ModuleManager::load_all_modules() {
  Json results = Json::object();
  auto dirs = search_dirs();
  if (dirs.empty()) {
    log_.warning("Директория модулей не существует: %s", modules_dir_.string());
    return results;
  }
  // Holds the manifest names already tried and the directory names of unreadable manifests. A name
  // stays here after a failed load too, so a copy in the resource directory does not replace a
  // broken one in modules_dir.
  std::set<std::string> seen;
  for (const auto& base : dirs) {
    for (const auto& dir : module_dirs_in(base)) {
      std::string dir_name = dir.filename().string();
      // A directory whose own name was already seen is skipped before its manifest is read.
      if (seen.count(dir_name) || !has_manifest(dir)) continue;
      std::string name;
      try {
        name = ModuleMetadata::load(dir / "module.json").name;
      } catch (const std::exception& e) {
        log_.error("Ошибка при загрузке модуля из %s: %s", dir.string(), e.what());
        // With no readable manifest there is no module name, so the failure is reported under the
        // directory name.
        results[dir_name] = false;
        seen.insert(dir_name);
        continue;
      }
      // The manifest name can differ from the directory name, so duplicates are checked again once
      // it is known.
      if (seen.count(name)) continue;
      results[name] = load_module_from_path(dir);
      seen.insert(name);
    }
  }
  std::string names;
  int loaded = 0;
  for (const auto& [name, ok] : results.items()) {
    if (!ok.get<bool>()) continue;
    // The counter doubles as the separator test: it is 0 for the first loaded name, which gets no
    // comma, so a and b give "a, b".
    names += (loaded++ ? ", " : "") + name;
  }
  if (loaded > 0) {
    log_.info("Обнаружено и загружено модулей: %d (%s)", loaded, names);
  } else {
    log_.info("Загружено модулей: %d из %d", loaded, int(results.size()));
  }
  return results;
}

// Returning early for a registered name avoids a second registration, which would enable a
// disabled module. Otherwise manifests are compared by their name field, so the directory may be
// called something else. Unreadable manifests are passed over silently.
bool ModuleManager::try_load_installed_module(const std::string& name) {
  if (get_module(name)) return true;
  for (const auto& base : search_dirs()) {
    for (const auto& dir : module_dirs_in(base)) {
      if (!has_manifest(dir)) continue;
      try {
        if (ModuleMetadata::load(dir / "module.json").name != name) continue;
      } catch (const std::exception&) {
        continue;
      }
      // The first directory with a matching manifest decides the result; if its load fails, later
      // directories are not tried.
      return load_module_from_path(dir);
    }
  }
  return false;
}

bool ModuleManager::enable_module(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(modules_.begin(), modules_.end(), [&](const ModuleInfo& m) { return m.name == name; });
    if (it == modules_.end()) return false;
    it->is_enabled = true;
  }
  log_.info("Модуль %s включен", name);
  return true;
}

bool ModuleManager::disable_module(const std::string& name) {
  bool required = false;
  {
    // The required flag is read and the change made under the same lock, so a registration cannot
    // slip in between. Logging and throwing wait until the lock is released.
    std::lock_guard lock(mu_);
    auto it = std::find_if(modules_.begin(), modules_.end(), [&](const ModuleInfo& m) { return m.name == name; });
    if (it == modules_.end()) return false;
    required = it->is_required;
    if (!required) it->is_enabled = false;
  }
  if (required) {
    std::string refusal = "Модуль " + name + " является обязательным и не может быть отключен";
    log_.warning("%s", refusal);
    throw RequiredModuleError(refusal);
  }
  log_.info("Модуль %s отключен", name);
  return true;
}

// A disabled or unregistered module and one without a factory give null without a log entry; a
// failing factory gives null with one. The manager's mutex is not held while the factory runs, so
// a module may call back into the manager without deadlocking.
std::shared_ptr<sdk::BaseModule> ModuleManager::create_module_instance(const std::string& name) {
  if (!is_module_enabled(name)) return nullptr;
  auto code = get_module_class(name);
  if (!code || !code->create) return nullptr;
  try {
    sdk::BaseModule* raw = code->create();
    if (!raw) throw std::runtime_error("the module created no instance");
    // The shared_ptr takes ownership and frees the instance with plain delete, so the factory must
    // hand over an object made with new.
    return std::shared_ptr<sdk::BaseModule>(raw);
  } catch (const std::exception& e) {
    log_.error("Ошибка при создании экземпляра модуля %s: %s", name, e.what());
  } catch (...) {
    log_.error("Ошибка при создании экземпляра модуля %s: %s", name, "unknown error");
  }
  return nullptr;
}

// Returns a copy, so the caller's record does not follow later changes such as disable_module.
std::optional<ModuleInfo> ModuleManager::get_module(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : modules_)
    if (m.name == name) return m;
  return std::nullopt;
}

// Callers walk this snapshot without the lock, so they may call other methods of the manager
// inside the loop.
std::vector<ModuleInfo> ModuleManager::modules() const {
  std::lock_guard lock(mu_);
  return modules_;
}

std::vector<std::string> ModuleManager::module_names_of_type(ModuleType type) const {
  std::lock_guard lock(mu_);
  return by_type_.at(type);
}

std::vector<ModuleInfo> ModuleManager::get_modules_by_type(ModuleType type) const {
  std::vector<ModuleInfo> out;
  // The lock is taken once for the names and again for each record. It must not be held across the
  // loop, since get_module locks the same non-recursive mutex.
  for (const auto& name : module_names_of_type(type))
    if (auto m = get_module(name)) out.push_back(std::move(*m));
  return out;
}

bool ModuleManager::is_module_loaded(const std::string& name) const {
  auto m = get_module(name);
  return m && m->is_loaded;
}

// An unregistered name counts as not enabled, so callers need no separate existence check.
bool ModuleManager::is_module_enabled(const std::string& name) const {
  auto m = get_module(name);
  return m && m->is_enabled;
}

// The shared pointer keeps the class object alive for the caller even if a new registration
// replaces it in the meantime.
std::shared_ptr<const ModuleClass> ModuleManager::get_module_class(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& [n, c] : classes_)
    if (n == name) return c;
  return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<const ModuleClass>>> ModuleManager::module_classes() const {
  std::lock_guard lock(mu_);
  return classes_;
}

Json ModuleManager::compatibility_of(const ModuleInfo& info) const {
  if (!info.has_metadata) return Json{{"is_compatible", true}};
  auto refusal = compatibility_refusal(info.name, info.metadata);
  const auto& min = info.metadata.core_version_min;
  return Json{{"is_compatible", !refusal},
              {"error", text_or_null(refusal)},
              {"core_version_min", min ? Json(min->to_string()) : Json()}};
}

Json ModuleManager::module_summary(const ModuleInfo& info) const {
  const auto& md = info.metadata;
  return Json{{"name", info.name},
              {"version", info.version},
              {"type", std::string(to_text(info.module_type))},
              {"description", info.has_metadata ? text_or_null(md.description) : Json()},
              {"author", info.has_metadata ? text_or_null(md.author) : Json()},
              {"is_loaded", info.is_loaded},
              {"is_enabled", info.is_enabled},
              {"is_required", info.is_required},
              {"module_path", path_text(info.module_path)},
              {"metadata", info.has_metadata ? md.to_json() : Json()},
              {"compatibility", compatibility_of(info)},
              {"has_config", info.has_metadata && md.has_config()}};
}

// Describes a module that is not registered. Absent texts become "" here, whereas module_summary
// gives null. A type unknown to the type table is shown as "functional", while "metadata" keeps
// the original text; load_module_from_path would refuse such a module.
Json ModuleManager::available_entry(const ModuleMetadata& md, const fs::path& dir) const {
  Json compatibility;
  auto refusal = compatibility_refusal(md.name, md);
  compatibility = Json{{"is_compatible", !refusal},
                       {"error", text_or_null(refusal)},
                       {"core_version_min", md.core_version_min ? Json(md.core_version_min->to_string()) : Json()}};
  return Json{{"name", md.name},
              {"version", md.version.to_string()},
              {"type", module_type_from_text(md.module_type) ? md.module_type : std::string("functional")},
              {"description", md.description.value_or("")},
              {"author", md.author.value_or("")},
              {"compatibility", std::move(compatibility)},
              {"path", dir.string()},
              {"metadata", md.to_json()},
              {"dependencies", md.dependencies},
              {"has_config", md.has_config()}};
}

Json ModuleManager::discover_available_modules() const {
  Json out = Json::object();
  std::error_code ec;
  if (modules_dir_.empty() || !fs::is_directory(modules_dir_, ec)) return out;
  for (const auto& dir : module_dirs_in(modules_dir_)) {
    if (!has_manifest(dir)) continue;
    try {
      ModuleMetadata md = ModuleMetadata::load(dir / "module.json");
      // Matches by manifest name, so a registered module is left out even if its directory is
      // called something else.
      if (get_module(md.name)) continue;
      out[md.name] = available_entry(md, dir);
    } catch (const std::exception& e) {
      // An unreadable manifest drops out of the listing and leaves just a debug entry.
      log_.debug("Ошибка при обнаружении модуля %s: %s", dir.filename().string(), e.what());
    }
  }
  return out;
}

Json ModuleManager::get_all_modules_info(bool include_available) const {
  Json out = Json::object();
  // Registered modules go in first, so their entry wins over an available one of the same name.
  for (const auto& m : modules()) out[m.name] = module_summary(m);
  if (!include_available) return out;
  Json available = discover_available_modules();
  for (auto& [name, entry] : available.items()) {
    if (out.contains(name)) continue;
    // available_entry sets neither key. "status" is added to these entries alone, so it tells them
    // apart from registered ones.
    entry["is_loaded"] = false;
    entry["status"] = "available";
    out[name] = entry;
  }
  return out;
}

// Lists the containers once and filters that list for each module, instead of asking the engine
// per module. Modules without a match get no key. An unavailable engine or an unsuccessful listing
// gives the same empty object as no matches.
Json ModuleManager::check_module_containers() const {
  Json out = Json::object();
  try {
    containers::ContainerService engine;
    if (!engine.available()) return out;
    Json listing = engine.list_containers(true);
    if (!listing.value("success", false) || !listing.contains("containers")) return out;
    for (const auto& m : modules()) {
      Json matches = containers_of(listing["containers"], m.name);
      if (!matches.empty()) out[m.name] = std::move(matches);
    }
  } catch (const std::exception& e) {
    log_.error("Ошибка при проверке контейнеров модулей: %s", e.what());
  }
  return out;
}

std::optional<ModuleMetadata> ModuleManager::resolve_module_metadata(const std::string& name) const {
  if (auto m = get_module(name)) return m->metadata;
  fs::path file = modules_dir_ / name / "module.json";
  std::error_code ec;
  // The name test comes first, so a name such as "../x" is turned away before the file system is
  // asked.
  if (!plain_stem(name) || !fs::is_regular_file(file, ec)) return std::nullopt;
  try {
    return ModuleMetadata::load(file);
  } catch (const std::exception& e) {
    log_.warning("Failed to load module.json for %s: %s", name, e.what());
    return std::nullopt;
  }
}

bool ModuleManager::has_module_config(const std::string& name) const {
  auto md = resolve_module_metadata(name);
  return md && md->has_config();
}

std::optional<Json> ModuleManager::get_module_config_schema(const std::string& name) const {
  auto md = resolve_module_metadata(name);
  if (!md || !md->has_config()) return std::nullopt;
  // The dereference relies on has_config() being true only when config_schema is set.
  return *md->config_schema;
}

// ---- enablement persistence ------------------------------------------------------------

std::set<std::string> get_disabled_module_names(const Json& config) {
  std::set<std::string> out;
  if (!config.is_object()) return out;
  auto modules = config.find("modules");
  if (modules == config.end() || !modules->is_object()) return out;
  auto list = modules->find("disabled");
  if (list == modules->end() || !list->is_array()) return out;
  // Nulls and empty strings are dropped, and other non-string values are turned into their JSON
  // text. For example, ["b", 5, null, "b"] gives the set {"5", "b"}.
  for (const auto& v : *list) {
    if (v.is_null()) continue;
    std::string name = v.is_string() ? v.get<std::string>() : v.dump();
    if (!name.empty()) out.insert(name);
  }
  return out;
}

void apply_disabled_from_config(ModuleManager& manager, const Json& config) {
  for (const auto& name : get_disabled_module_names(config)) {
    // Names without a registered module are passed over, so the list may keep modules that are not
    // installed. One registered later stays enabled until this function runs again.
    if (!manager.get_module(name)) continue;
    try {
      manager.disable_module(name);
    } catch (const RequiredModuleError&) {
      // A required module stays enabled whatever the list says.
    }
  }
}

namespace {
std::pair<bool, std::optional<std::string>> persist_disabled(ConfigLoader& loader, const std::string& name,
                                                             bool disabled) {
  // The list is read again from the root being changed, so names already stored there are kept.
  // With ["b"] stored, disabling "a" writes ["a", "b"]. The registry is not touched; a running
  // module is switched by enable_module or disable_module.
  loader.mutate([&](Json& root) {
    std::set<std::string> names = get_disabled_module_names(root);
    if (disabled) {
      names.insert(name);
    } else {
      names.erase(name);
    }
    // A "modules" value that is missing or not an object is replaced, because the key assignments
    // below need an object.
    if (!root.contains("modules") || !root["modules"].is_object()) root["modules"] = Json::object();
    Json& modules = root["modules"];
    if (names.empty()) {
      modules.erase("disabled");
    } else {
      modules["disabled"] = Json(std::vector<std::string>(names.begin(), names.end()));
    }
  });
  return persist_config_root(loader);
}
}  // namespace

std::pair<bool, std::optional<std::string>> persist_module_disabled(ConfigLoader& loader, const std::string& name) {
  return persist_disabled(loader, name, true);
}

std::pair<bool, std::optional<std::string>> persist_module_enabled(ConfigLoader& loader, const std::string& name) {
  return persist_disabled(loader, name, false);
}

}  // namespace qv::extensions
