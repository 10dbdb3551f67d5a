/*
 * Feeds a fixed table of database drivers and discovery providers to the module manager, and later
 * reduces the state of modules and plugins to one yes or no for the start. Registration is
 * tolerant, since a failing row costs a warning, but the later check is strict: a required
 * built-in that failed to register still stops the start. Both steps ask the same
 * RequiredComponentsManager what is required.
 */
#include "host/builtin_registration.hpp"

#include <map>

#include "extensions/module_manager.hpp"
#include "extensions/plugin_manager.hpp"
#include "host/required_components_manager.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

using extensions::ModuleClass;
using extensions::ModuleMetadata;
using extensions::ModuleType;

namespace {

struct BuiltinModule {
  const char* name;
  ModuleType type;
  const char* module_class;
  const char* description;
  const char* failure;  // warning prefix when the row fails
};

constexpr BuiltinModule kBuiltins[] = {
    {"quillvane-db-mysql", ModuleType::db_driver, "MySQLDriver",
     "Драйвер MySQL/MariaDB для подключения к БД, миграций и DB Studio", "Не удалось зарегистрировать MySQL драйвер: "},
    {"quillvane-db-postgresql", ModuleType::db_driver, "PostgresAsyncDriver",
     "Драйвер PostgreSQL для подключения к БД, миграций и DB Studio",
     "Не удалось зарегистрировать PostgreSQL драйвер: "},
    {"quillvane-sd-static", ModuleType::sd_provider, "StaticProvider",
     "Service Discovery: статическая конфигурация сервисов из config.yaml",
     "Не удалось зарегистрировать статический провайдер SD: "},
    {"quillvane-sd-docker", ModuleType::sd_provider, "DockerProvider",
     "Service Discovery: обнаружение сервисов в Docker и Docker Swarm",
     "Не удалось зарегистрировать Docker провайдер: "},
    {"quillvane-sd-kubernetes", ModuleType::sd_provider, "KubernetesProvider",
     "Service Discovery: обнаружение сервисов в кластере Kubernetes",
     "Не удалось зарегистрировать Kubernetes провайдер: "},
    {"quillvane-sd-consul", ModuleType::sd_provider, "ConsulProvider",
     "Service Discovery: регистрация и поиск сервисов через HashiCorp Consul",
     "Не удалось зарегистрировать Consul провайдер: "},
    {"quillvane-sd-etcd", ModuleType::sd_provider, "EtcdProvider",
     "Service Discovery: регистрация и поиск сервисов через etcd", "Не удалось зарегистрировать etcd провайдер: "},
};

// Uses the app manager's logger name, so these messages appear together with the rest of the
// start-up log.
const Logger& log() {
  static const Logger l("core.platform.app_manager");
  return l;
}

}  // namespace

void register_builtin_modules(ModuleManager& modules, const RequiredComponentsManager& required,
                              const std::filesystem::path& modules_dir) {
  for (const auto& b : kBuiltins) {
    try {
      Json defaults = {{"version", "1.0.0"},
                       {"module_type", extensions::to_text(b.type)},
                       {"core_version_min", "1.0.0"},
                       {"description", b.description},
                       {"author", "Quillvane"}};
      ModuleMetadata md = ModuleMetadata::load_for_module_name(b.name, modules_dir, defaults);
      auto code = std::make_shared<ModuleClass>();
      code->name = b.module_class;
      // A refusal is reported by a false result, which is turned into an exception so that it
      // reaches the same warning as a manifest or registration error.
      if (!modules.register_module(b.name, b.type, std::move(code), md, {}, required.is_module_required(b.name)))
        throw std::runtime_error("модуль отклонён менеджером модулей");
    } catch (const std::exception& e) {
      // The prefix becomes part of the format string, so a failure text in the table must not
      // contain a percent sign of its own.
      log().warning(std::string(b.failure) + "%s", e.what());
    }
  }
}

bool check_required_components(const ModuleManager* modules, const PluginManager* plugins,
                               const RequiredComponentsManager& required) {
  // A name absent from these maps means not loaded. A null manager therefore leaves its two maps
  // empty, and a required component of that kind is reported as missing.
  std::map<std::string, bool> m_loaded, m_enabled, p_loaded, p_enabled;
  if (modules) {
    for (const auto& m : modules->modules()) {
      m_loaded[m.name] = true;
      m_enabled[m.name] = m.is_enabled;
    }
  }
  if (plugins) {
    for (const auto& p : plugins->plugins()) {
      p_loaded[p->name] = true;
      auto status = p->instance->status();
      // This check runs before start_plugins(), so a plugin that is merely loaded has to count as
      // enabled; other states, such as a failed one, do not.
      p_enabled[p->name] = status == sdk::PluginStatus::loaded || status == sdk::PluginStatus::started;
    }
  }
  auto [mods_ok, mod_errors] = required.check_required_modules(m_loaded, m_enabled);
  for (const auto& e : mod_errors) log().error("FR-065: %s", e);
  auto [plugs_ok, plug_errors] = required.check_required_plugins(p_loaded, p_enabled);
  for (const auto& e : plug_errors) log().error("FR-065: %s", e);
  // Tested only after both lists have been logged, so one start shows the module problems and the
  // plugin problems together.
  if (!mods_ok || !plugs_ok) return false;
  log().info("FR-065: Все обязательные компоненты загружены и включены");
  return true;
}

}  // namespace qv::host
