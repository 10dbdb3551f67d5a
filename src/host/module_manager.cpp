/*
 * Keeps the list of registered modules and turns module manifests into metadata. Metadata comes
 * from a module.json or from given defaults, passes through from_json either way, and is stored by
 * register_module only after the core version check. One mutex guards the list, and lookups return
 * copies, so a caller never holds a reference into it. The directory scan stands apart: it reports
 * the names it finds and adds nothing to the list.
 */
#include "host/module_manager.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "kernel/version.hpp"

namespace qv::host {

namespace fs = std::filesystem;

namespace {
// Both conversions read this table, so a new enum value needs a row here; without one to_text
// answers "functional" and the reverse lookup finds nothing.
constexpr std::pair<ModuleType, std::string_view> kTypes[] = {
    {ModuleType::db_driver, "db_driver"}, {ModuleType::sd_provider, "sd_provider"},
    {ModuleType::protocol, "protocol"},   {ModuleType::integration, "integration"},
    {ModuleType::auth, "auth"},           {ModuleType::security, "security"},
    {ModuleType::functional, "functional"}};

std::optional<Json> read_json_file(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // The false argument turns parse exceptions off: malformed text gives a discarded value, which
  // is answered like a file that cannot be opened.
  Json j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The default covers a missing key, a value that is not a string and a j that is not an object, so
// a badly typed manifest field does not throw.
std::string text_of(const Json& j, const char* key, std::string def = {}) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return def;
  return j[key].get<std::string>();
}
}  // namespace

std::string_view to_text(ModuleType t) {
  for (auto [k, v] : kTypes) {
    if (k == t) return v;
  }
  return "functional";
}

std::optional<ModuleType> module_type_from_text(std::string_view text) {
  for (auto [k, v] : kTypes) {
    if (v == text) return k;
  }
  return std::nullopt;
}

ModuleMetadata ModuleMetadata::from_json(const Json& m) {
  ModuleMetadata md;
  md.raw = m.is_object() ? m : Json::object();
  md.name = text_of(m, "name");
  md.version = text_of(m, "version", "1.0.0");
  // "type" is the fallback key: {"type": "auth"} gives "auth", and a string under module_type wins
  // when both are present.
  md.module_type = text_of(m, "module_type", text_of(m, "type"));
  // Stays unset when absent, so the version check can tell "no minimum" from a given version.
  if (m.is_object() && m.contains("core_version_min") && m["core_version_min"].is_string())
    md.core_version_min = m["core_version_min"].get<std::string>();
  md.description = text_of(m, "description");
  md.author = text_of(m, "author");
  // Only the boolean true counts; 1 or "true" leaves the flag false.
  md.is_proprietary = m.is_object() && m.value("is_proprietary", Json(false)) == Json(true);
  return md;
}

ModuleMetadata ModuleMetadata::load_for_module_name(const std::string& name, const Json& defaults,
                                                    const fs::path& app_root) {
  fs::path file = app_root / "modules" / name / "module.json";
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    // An unreadable or malformed file falls through to the defaults instead of failing.
    if (auto j = read_json_file(file)) {
      ModuleMetadata md = from_json(*j);
      if (md.name.empty()) md.name = name;
      return md;
    }
  }
  Json d = defaults.is_object() ? defaults : Json::object();
  // The requested name replaces any name in the defaults, whereas a name in the file above is
  // kept.
  d["name"] = name;
  if (!d.contains("author")) d["author"] = "Quillvane";
  return from_json(d);
}

ModuleManager::ModuleManager(fs::path app_modules_dir, fs::path bundle_modules_dir)
    : app_dir_(std::move(app_modules_dir)), bundle_dir_(std::move(bundle_modules_dir)) {}

bool ModuleManager::register_module(const std::string& name, ModuleType type, const std::string& module_class,
                                    const ModuleMetadata& metadata, bool required) {
  try {
    VersionManager vm;
    auto [ok, reason] = vm.check_module_compatibility(name, metadata.version, metadata.core_version_min, "minor");
    if (!ok) {
      log_.error("Модуль %s несовместим с ядром: %s", name, reason.value_or(""));
      return false;
    }
    ModuleInfo info;
    info.name = name;
    info.type = type;
    info.module_class = module_class;
    info.metadata = metadata;
    info.is_loaded = true;
    info.is_enabled = true;
    info.is_required = required;
    // Locked only once the entry is complete. Registering a name again replaces its entry in
    // place, so names stay unique and the order of first registration holds.
    std::lock_guard lock(mu_);
    for (auto& m : modules_) {
      if (m.name == name) {
        m = std::move(info);
        return true;
      }
    }
    modules_.push_back(std::move(info));
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка регистрации модуля %s: %s", name, e.what());
    return false;
  }
}

std::map<std::string, bool> ModuleManager::load_all_modules() {
  std::map<std::string, bool> result;
  std::set<std::string> seen;
  for (const auto& dir : {app_dir_, bundle_dir_}) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) continue;
    // With ec, a directory that cannot be opened gives an empty loop rather than an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (!e.is_directory(ec) || name.starts_with(".") || !fs::is_regular_file(e.path() / "module.json", ec)) continue;
      if (!seen.insert(name).second) continue;
      // Module code is loaded by the extension runtime; until it is present a directory
      // module cannot be brought up and counts as not loaded.
      log_.error("Не удалось загрузить модуль %s: загрузка кода модулей недоступна", name);
      result[name] = false;
    }
  }
  int ok = 0;
  for (const auto& [n, v] : result) ok += v ? 1 : 0;
  log_.info("Loaded %d module(s) out of %d", ok, int(result.size()));
  return result;
}

std::optional<ModuleInfo> ModuleManager::get_module(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : modules_) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

std::vector<ModuleInfo> ModuleManager::modules() const {
  std::lock_guard lock(mu_);
  return modules_;
}

}  // namespace qv::host
