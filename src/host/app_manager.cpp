#include "host/app_manager.hpp"

#include <cstdlib>

#include "db/database_bootstrap.hpp"
#include "db/database_manager.hpp"
#include "host/web_server.hpp"

namespace qv::host {

AppManager::AppManager() = default;
AppManager::AppManager(const std::filesystem::path& config_file) : config_(config_file) {}
AppManager::~AppManager() = default;

int AppManager::run(bool dev_mode) {
  dev_mode_ = dev_mode;
  if (dev_mode_) {
    logger_.info("Запуск в режиме разработки");
    setenv("APP_ENV", "development", 1);
  } else {
    setenv("APP_ENV", "production", 1);
  }
  if (!initialize()) {
    logger_.error("Ошибка при инициализации приложения");
    return 1;
  }
  try {
    if (!connect_database()) return 1;
    web_->attach_database(database_);
    return web_->run_forever();
  } catch (const std::exception& e) {
    logger_.error("Ошибка при работе приложения: %s", e.what());
    return 1;
  }
}

bool AppManager::initialize() {
  if (initialized_) return true;
  if (!config_.load()) {
    logger_.error("Не удалось загрузить конфигурацию");
    return false;
  }
  if (!load_core_objects()) return false;
  initialized_ = true;
  logger_.info("Приложение инициализировано успешно");
  return true;
}

bool AppManager::load_core_objects() {
  try {
    database_ = std::make_shared<db::DatabaseManager>(config_);
    web_ = std::make_shared<WebServer>(config_, *this);
    logger_.info("Основные модули загружены успешно");
    return true;
  } catch (const std::exception& e) {
    logger_.error("Ошибка при загрузке основных модулей: %s", e.what());
    return false;
  }
}

bool AppManager::connect_database() {
  Json r = database_->connect();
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
