/*
 * Keeps the names of modules and plugins the platform cannot run without, and checks reported
 * states against them. The constructor picks the database drivers from the `database` section; the
 * methods after it only read the sets. The two checks gather every problem as a message instead of
 * stopping at the first, and the can_disable methods turn the same membership tests into a refusal
 * with a reason.
 */
#include "host/required_components_manager.hpp"

#include "kernel/ascii_text.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace {

constexpr const char* kMysqlDriver = "quillvane-db-mysql";
constexpr const char* kPgDriver = "quillvane-db-postgresql";

enum class DbKind { mysql, postgresql, unknown };

DbKind kind_of(const std::string& text) {
  std::string l = ascii_lower(text);
  if (l.find("mysql") != std::string::npos || l.find("mariadb") != std::string::npos) return DbKind::mysql;
  if (l.find("postgres") != std::string::npos) return DbKind::postgresql;
  return DbKind::unknown;
}

// A name absent from the map reads as false; find is used because operator[] cannot be called on a
// const map.
bool flag(const std::map<std::string, bool>& m, const std::string& k) {
  auto it = m.find(k);
  return it != m.end() && it->second;
}

}  // namespace

// A configuration that is not an object is replaced by an empty one, as value() throws on other
// kinds. The database kind then stays unknown.
RequiredComponentsManager::RequiredComponentsManager(const Json& config)
    : config_(config.is_object() ? config : Json::object()) {
  Logger log("core.domain.platform.required_components");
  required_modules_.insert("quillvane-sd-static");
  DbKind kind = DbKind::unknown;
  try {
    const Json db = config_.value("database", Json::object());
    if (db.is_object()) {
      // Fetched as Json and tested for a string first, so a value of the wrong type is ignored
      // rather than throwing.
      const Json type = db.value("type", Json());
      if (type.is_string()) kind = kind_of(type.get<std::string>());
      // The connection string is consulted only when the type did not settle the kind.
      if (kind == DbKind::unknown) {
        const Json cs = db.value("connection_string", Json());
        if (cs.is_string()) kind = kind_of(cs.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    log.warning("Не удалось определить тип БД из конфигурации: %s", e.what());
    // Detection trouble does not stop construction; it leads to the same result as an unrecognised
    // database.
    kind = DbKind::unknown;
  }
  // Each test excludes the opposite kind, so an unknown kind adds both drivers, while "mysql" adds
  // only the MySQL one.
  if (kind != DbKind::postgresql) required_modules_.insert(kMysqlDriver);
  if (kind != DbKind::mysql) required_modules_.insert(kPgDriver);
  log.info("Инициализирован список обязательных компонентов: %d модулей, %d плагинов", int(required_modules_.size()),
           int(required_plugins_.size()));
}

bool RequiredComponentsManager::is_module_required(const std::string& name) const {
  return required_modules_.count(name) != 0;
}

bool RequiredComponentsManager::is_plugin_required(const std::string& name) const {
  if (required_plugins_.count(name)) return true;
  // The name may also be a short one: it is required when the full name it maps to is in the set.
  for (const auto& [short_name, full] : plugin_name_mapping_) {
    if (short_name == name && required_plugins_.count(full)) return true;
  }
  return false;
}

// A kind other than "module" or "plugin" is never required.
bool RequiredComponentsManager::is_component_required(const std::string& name, const std::string& kind) const {
  if (kind == "module") return is_module_required(name);
  if (kind == "plugin") return is_plugin_required(name);
  return false;
}

std::pair<bool, std::vector<std::string>> RequiredComponentsManager::check_required_modules(
    const std::map<std::string, bool>& loaded, const std::map<std::string, bool>& enabled) const {
  std::vector<std::string> errors;
  bool driver_ok = false;
  for (const auto& name : required_modules_) {
    // Drivers report no error of their own, since one that is both loaded and enabled is enough.
    // With both in the set, a working MySQL driver and an absent PostgreSQL one pass.
    if (name == kMysqlDriver || name == kPgDriver) {
      if (flag(loaded, name) && flag(enabled, name)) driver_ok = true;
      continue;
    }
    // At most one message per module, for the first condition that fails: not registered, not
    // loaded, then not enabled.
    if (!loaded.count(name)) errors.push_back("Обязательный модуль " + name + " не зарегистрирован");
    else if (!flag(loaded, name)) errors.push_back("Обязательный модуль " + name + " не загружен");
    else if (!flag(enabled, name)) errors.push_back("Обязательный модуль " + name + " отключен");
  }
  bool any_driver_required = required_modules_.count(kMysqlDriver) || required_modules_.count(kPgDriver);
  if (any_driver_required && !driver_ok)
    errors.push_back("Необходим хотя бы один драйвер БД (quillvane-db-mysql или quillvane-db-postgresql)");
  return {errors.empty(), errors};
}

std::pair<bool, std::vector<std::string>> RequiredComponentsManager::check_required_plugins(
    const std::map<std::string, bool>& loaded, const std::map<std::string, bool>& enabled) const {
  std::vector<std::string> errors;
  for (const auto& name : required_plugins_) {
    // Holds the key under which the plugin appears in loaded, the full name before a short one,
    // because enabled is then looked up by that same key.
    std::optional<std::string> found;
    if (loaded.count(name)) {
      found = name;
    } else {
      for (const auto& [short_name, full] : plugin_name_mapping_) {
        if (full == name && loaded.count(short_name)) {
          found = short_name;
          break;
        }
      }
    }
    if (!found) errors.push_back("Обязательный плагин " + name + " не загружен");
    else if (!flag(enabled, *found))
      errors.push_back("Обязательный плагин " + name + " не готов (ожидается loaded/started, сейчас недоступен)");
  }
  return {errors.empty(), errors};
}

// The second member carries the reason only on refusal and is empty when disabling is allowed.
std::pair<bool, std::optional<std::string>> RequiredComponentsManager::can_disable_module(const std::string& name) const {
  if (is_module_required(name)) return {false, "Модуль " + name + " является обязательным и не может быть отключен"};
  return {true, std::nullopt};
}

std::pair<bool, std::optional<std::string>> RequiredComponentsManager::can_disable_plugin(const std::string& name) const {
  if (is_plugin_required(name)) return {false, "Плагин " + name + " является обязательным и не может быть отключен"};
  return {true, std::nullopt};
}

}  // namespace qv::host
