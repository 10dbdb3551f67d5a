#include "host/web_server.hpp"

#include "db/database_manager.hpp"
#include "http/app.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "kernel/core_version.hpp"
#include "kernel/paths.hpp"

namespace qv::host {

WebServer::WebServer(ConfigLoader& config, AppManager& app_manager)
    : config_(config), app_manager_(app_manager), app_(std::make_shared<http::App>()) {
  Json web = config_.get("web", Json::object());
  if (!web.is_object()) web = Json::object();
  host_ = web.value("host", "0.0.0.0");
  port_ = web.value("port", 5000);
  std::string key = web.value("secret_key", "");
  if (!key.empty()) app_->set_secret_key(key);  // else the application keeps its random key
  app_->set_template_folder(get_web_templates_path());
  app_->set_static_folder(get_web_static_path());
  app_->enable_cors();
  register_routes();
}

WebServer::~WebServer() = default;

void WebServer::attach_database(std::shared_ptr<db::DatabaseManager> db) { db_ = std::move(db); }

void WebServer::register_routes() {
  app_->get("/", [](http::RequestContext&) {
    return http::Response::text("Quillvane " + std::string(kCoreVersion));
  }, "index");
}

int WebServer::run_forever() {
  try {
    config_.reload();
    Json web = config_.get("web", Json::object());
    if (web.is_object()) host_ = web.value("host", host_);
    http::Runtime runtime;
    runtime.handle_signals();
    logger_.info("Запуск сервера на %s:%s", host_, port_);
    http::serve_listeners(runtime, app_, host_, {port_});
    logger_.info("Сервер остановлен пользователем");
    return 0;
  } catch (const std::exception& e) {
    logger_.error("Ошибка сервера: %s", e.what());
    return 1;
  }
}

}  // namespace qv::host
