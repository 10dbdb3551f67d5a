/*
 * Takes the process from a configuration file to a serving web host. initialize() loads the
 * configuration, composes the core objects, loads plugins and then modules, checks the required
 * components and loads the extension menus. run() follows with the database connection, schema
 * work, module and plugin start, and finally blocks in the web server. Later steps dereference
 * pointers set by earlier ones, so the order matters. Some failures end the run with status 1,
 * while others, such as a failed migration or plugin start, are logged and passed over.
 */
#include "host/app_manager.hpp"

#include <cstdlib>

#include "db/database_bootstrap.hpp"
#include "db/database_manager.hpp"
#include "db/extension_migrations.hpp"
#include "db/schema_checker.hpp"
#include "admin/menu_manager.hpp"
#include "admin/page_manager.hpp"
#include "host/admin_binding.hpp"
#include "host/builtin_registration.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/module_runtime.hpp"
#include "extensions/plugin_manager.hpp"
#include "extensions/plugin_port_manager.hpp"
#include "host/openapi_host.hpp"
#include "host/plugin_host.hpp"
#include "host/required_components_manager.hpp"
#include "host/sdk_adapters.hpp"
#include "host/composition.hpp"
#include "host/web_server.hpp"
#include "kernel/paths.hpp"
#include "ops/api_key_manager.hpp"

namespace qv::host {

AppManager::AppManager() = default;
AppManager::AppManager(const std::filesystem::path& config_file) : config_(config_file) {}
AppManager::~AppManager() = default;

// Exceptions that leave the steps from connecting to serving land in the outer catch and give
// status 1. The schema check and the extension migrations have catches of their own, so a failure
// there costs a warning and the start goes on.
int AppManager::run(bool dev_mode) {
  dev_mode_ = dev_mode;
  if (dev_mode_) {
    logger_.info("Запуск в режиме разработки");
    // Set before initialize() so that code run from there on sees the mode. The last argument 1
    // overwrites an APP_ENV inherited from the environment.
    setenv("APP_ENV", "development", 1);
  } else {
    setenv("APP_ENV", "production", 1);
  }
  if (!initialize()) {
    logger_.error("Ошибка при инициализации приложения");
    return 1;
  }
  try {
    // In dev mode this is true even when no connection was made, so the steps below can run
    // against an unconnected manager.
    if (!connect_database()) return 1;
    try {
      web_->services().slots->schema_pass().run(*database_);
    } catch (const std::exception& e) {
      logger_.warning("Не удалось проверить схему БД: %s", e.what());
    }
    // Extension statements run after the core schema pass and before modules and plugins start, so
    // start code comes after the tables it may rely on have been attempted.
    try {
      db::run_extension_schema_migrations(*database_, migration_sources());
    } catch (const std::exception& e) {
      logger_.warning("Миграции расширений (модули/плагины): %s", e.what());
    }
    // Reached also when the schema pass or the migrations failed. It comes before the modules
    // start, so code looking for the database through the slots can find it from then on.
    web_->services().slots->attach_database(database_);
    // An on_load error of a functional module ends the run (caught below).
    if (module_runtime_ && !module_runtime_->start_functional_modules().empty())
      trigger_openapi_rebuild(&web_->services());
    start_plugins();
    // Done whatever the module start returned, because the rebuild above is skipped when no
    // functional module started and in any case precedes the plugins.
    trigger_openapi_rebuild(&web_->services());
    start_plugin_listeners();
    // Blocks while the server runs; its result becomes the process exit status.
    return web_->run_forever();
  } catch (const std::exception& e) {
    logger_.error("Ошибка при работе приложения: %s", e.what());
    return 1;
  }
}

// initialized_ is set after the last step, so a call that follows a failed one starts again from
// loading the configuration and builds new core objects.
bool AppManager::initialize() {
  if (initialized_) return true;
  if (!config_.load()) {
    logger_.error("Не удалось загрузить конфигурацию");
    return false;
  }
  if (!load_core_objects()) return false;
  load_plugins();
  trigger_openapi_rebuild(&web_->services());
  // Must follow load_plugins(): it makes the first call to required_components(), which gives the
  // plugin manager its required check only if that manager already exists.
  load_modules();
  // A missing required component ends the start in dev mode too, unlike a failed database
  // connection.
  if (!check_required_components(module_manager_.get(), plugin_manager_.get(), required_components())) {
    logger_.error("Не все обязательные компоненты загружены. Приложение не может быть запущено.");
    return false;
  }
  try {
    const Services& s = web_->services();
    load_extension_menus(admin_binding_, *s.menu_manager, *s.page_manager, *s.component_manager);
  } catch (const std::exception& e) {
    logger_.error("Ошибка при загрузке меню и страниц: %s", e.what());
    return false;
  }
  initialized_ = true;
  logger_.info("Приложение инициализировано успешно");
  return true;
}

bool AppManager::load_core_objects() {
  try {
    database_ = std::make_shared<db::DatabaseManager>(config_);
    // The composed services keep a reference to config_. That member is declared before web_, so
    // it is destroyed after this manager has let go of the web server.
    web_ = std::make_shared<WebServer>(compose(config_));
    // The services exist before they know their manager. Lookups that go through the slots find no
    // manager until this call.
    attach_app_manager(web_->services(), this);
    admin_binding_ = make_admin_binding(*this);
    web_->services().menu_manager->bind_app(admin_binding_);
    web_->services().page_manager->bind_app(admin_binding_);
    logger_.info("Основные модули загружены успешно");
    return true;
  } catch (const std::exception& e) {
    logger_.error("Ошибка при загрузке основных модулей: %s", e.what());
    return false;
  }
}

// Looks for plugins beside the configuration file; without a file path the manager is given an
// empty directory. Failed loads are counted, not fatal here: three results with one false log "2
// out of 3".
void AppManager::load_plugins() {
  std::filesystem::path dir = config_.config_file().empty() ? std::filesystem::path()
                                                             : config_.config_file().parent_path() / "plugins";
  plugin_manager_ = extensions::PluginManager::create(make_plugin_environment(*this), dir);
  auto results = plugin_manager_->load_all_plugins();
  int ok = 0;
  for (const auto& [name, loaded] : results) ok += loaded ? 1 : 0;
  logger_.info("Loaded %d plugin(s) out of %d", ok, int(results.size()));
}

// Built once, from the configuration as it stands at the first call, and reused for module
// registration and the final check.
const RequiredComponentsManager& AppManager::required_components() {
  if (!required_) {
    required_ = std::make_shared<RequiredComponentsManager>(config_.get_all());
    // The callback holds its own shared pointer, so the check stays usable for as long as the
    // plugin manager keeps it.
    if (plugin_manager_)
      plugin_manager_->set_required_check([r = required_](const std::string& name) { return r->is_plugin_required(name); });
  }
  return *required_;
}

void AppManager::load_modules() {
  std::filesystem::path root =
      config_.config_file().empty() ? get_app_root_path() : config_.config_file().parent_path();
  module_manager_ =
      std::make_shared<ModuleManager>(root / "modules", std::filesystem::path(get_bundle_root()) / "modules");
  // Built-ins are registered before load_all_modules() runs, and the totals logged at the end
  // count just what that call returned.
  register_builtin_modules(*module_manager_, required_components(), module_manager_->modules_dir());
  Json results = module_manager_->load_all_modules();
  extensions::ModuleHostServices services;
  services.config = &config_;
  services.modules = module_manager_;
  services.capabilities = capability_registry_;
  // The callbacks below hold the server weakly, so a module runtime that outlives it does not keep
  // it alive. Each callback locks the pointer when called and handles a server that is gone.
  std::weak_ptr<WebServer> web = web_;
  services.app = [web]() -> std::shared_ptr<http::App> {
    auto w = web.lock();
    return w ? w->app_ptr() : nullptr;
  };
  services.menus = web_ ? web_->services().menu_manager : nullptr;
  services.post_background = [web](std::function<void()> fn) {
    if (auto w = web.lock()) return w->post_background(std::move(fn));
    // With no server left, the task runs at once on the calling thread instead of being dropped.
    // fn is still intact here because it is moved from only in the branch that returns.
    fn();
  };
  services.web_present = [web] { return web.lock() != nullptr; };
  services.api_keys = sdk_api_key_manager([web]() -> std::shared_ptr<ops::APIKeyManager> {
    auto w = web.lock();
    return w ? std::dynamic_pointer_cast<ops::APIKeyManager>(w->services().slots->api_key_manager()) : nullptr;
  });
  module_runtime_ = std::make_shared<extensions::ModuleRuntime>(std::move(services));
  int ok = 0;
  for (const auto& [name, loaded] : results.items()) ok += loaded.get<bool>() ? 1 : 0;
  logger_.info("Loaded %d module(s) out of %d", ok, int(results.size()));
}

// Each entry pairs a prefixed name with a function that builds the list of description and SQL
// pairs when it is called, not here. The prefixes keep a plugin and a module of the same name
// apart.
std::vector<db::MigrationSource> AppManager::migration_sources() const {
  std::vector<db::MigrationSource> out;
  if (plugin_manager_) {
    for (const auto& p : plugin_manager_->plugins()) {
      auto instance = p->instance;
      out.push_back({"plugin:" + p->name, [instance]() {
                       Json list = Json::array();
                       for (const auto& m : instance->get_schema_migrations()) list.push_back({m.description, m.sql});
                       return list;
                     }});
    }
  }
  if (module_manager_) {
    for (const auto& [name, code] : module_manager_->module_classes()) {
      // A module class without schema_migrations gets no entry, whereas a plugin gets one even if
      // its list later proves empty.
      if (!code || !code->schema_migrations) continue;
      out.push_back({"module:" + name, [code]() {
                       Json list = Json::array();
                       for (const auto& m : code->get_schema_migrations()) list.push_back({m.description, m.sql});
                       return list;
                     }});
    }
  }
  return out;
}

// Works in two passes, so one plugin's longer initialisation begins only after the start of each
// plugin has been tried. An exception from either step is logged for that plugin and the loop
// moves on.
void AppManager::start_plugins() {
  if (!plugin_manager_) return;
  for (const auto& p : plugin_manager_->plugins()) {
    try {
      plugin_manager_->start_plugin(p->name);
    } catch (const std::exception& e) {
      logger_.error("Ошибка при запуске плагина %s: %s", p->name, e.what());
    }
  }
  // Then each plugin's longer initialisation, one after the other, whatever its start gave.
  for (const auto& p : plugin_manager_->plugins()) {
    auto metadata = p->instance->metadata();
    std::string label = metadata && !metadata->name.empty() ? metadata->name : "?";
    try {
      p->instance->initialize_async();
    } catch (const std::exception& e) {
      logger_.error("Ошибка async-инициализации плагина %s: %s", label, e.what());
    } catch (...) {
      // What was thrown here does not derive from std::exception, so there is no message to read
      // from it.
      logger_.error("Ошибка async-инициализации плагина %s: %s", label, "unknown error");
    }
  }
}

void AppManager::start_plugin_listeners() {
  const auto& ports = web_->services().plugin_port_manager;
  if (!ports) return;
  try {
    ports->auto_start_on_boot();
  } catch (const std::exception& e) {
    logger_.warning("Auto-start of plugin listeners failed: %s", e.what());
  }
}

// Tries to connect, and on failure bootstraps the database and tries once more. If that does not
// help, the result is dev_mode_: development goes on without a database, production stops with
// status 1.
bool AppManager::connect_database() {
  Json r = database_->connect();
  // A reply without a "success" field counts as a failure.
  if (r.value("success", false)) return true;
  logger_.warning("Штатное подключение к БД не удалось: %s. Пробуем авто-инициализацию (bootstrap)...",
                  r.value("message", ""));
  try {
    auto [ok, message] = db::bootstrap_database(config_.get("database", Json::object()));
    if (ok) {
      logger_.info("Bootstrap БД: %s", message);
      Json again = database_->connect();
      if (!again.value("success", false)) {
        logger_.error("Подключение к БД не удалось после bootstrap: %s", again.value("message", ""));
        return dev_mode_;
      }
      return true;
    }
    logger_.error("Bootstrap БД не удался: %s", message);
  } catch (const std::exception& e) {
    logger_.error("Ошибка при bootstrap БД: %s", e.what());
  }
  return dev_mode_;
}

}  // namespace qv::host
