#pragma once
// The real web host over a scratch MariaDB database, served on loopback, and admin API calls
// signed as a login would sign them: the session cookie plus a live `sessions` row. Users 1
// (administrator, session "live") and 2 (operator, session "oplive") exist.
#include <memory>
#include <string>
#include <vector>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "host/served_app.hpp"
#include "host/web_server.hpp"
#include "http/session.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {

class AdminHost {
 public:
  struct Reply {
    int status = 0;
    Json body;         // parsed JSON, or the text when the body is no JSON
    std::string text;  // the body as it came
    http::HeaderList headers;
  };

  // `tables`: core tables created besides roles, users and sessions. `config`: merged over the
  // secret key and the database section.
  AdminHost(test::ScratchDatabase& db, const std::vector<std::string>& tables, Json config = Json::object(),
            std::string dir = {})
      : db_(db), dir_(dir.empty() ? own_dir_.path() : std::move(dir)) {
    for (const char* t : {"roles", "users", "sessions"}) db_.sql(std::string(db::core_table_ddl(t)));
    for (const auto& t : tables) db_.sql(std::string(db::core_table_ddl(t)));
    db_.sql("INSERT INTO users (id, username, password, is_admin) VALUES (1, 'admin', 'x', 1), (2, 'op', 'x', 0)");
    db_.sql("INSERT INTO sessions (user_id, session_id, created_at, expires_at, last_activity, is_active) VALUES "
            "(1, 'live', NOW(), NOW() + INTERVAL 1 DAY, NOW(), 1), (2, 'oplive', NOW(), NOW() + INTERVAL 1 DAY, NOW(), 1)");
    db::set_orm_engine(db::OrmEngine::from_section(db_.section()));
    Json cfg{{"web", {{"secret_key", kSecret}}}, {"database", db_.section()}};
    cfg.update(config, true);
    test::write_file(config_path(), to_yaml_text(cfg));
    start();
  }
  ~AdminHost() {
    stop();
    db::set_orm_engine(nullptr);
  }

  // A new web host over the same configuration file and database (a restart).
  void restart() {
    stop();
    start();
  }

  std::string config_path() const { return dir_ + "/config.yml"; }
  host::WebServer& web() { return *web_; }
  ServedApp& served() { return *served_; }

  static Json admin() {
    return Json{{"authenticated", true}, {"_id", "live"}, {"is_admin", true}, {"user_id", 1}, {"csrf_token", "tok"}};
  }
  static Json operator_session() {
    return Json{{"authenticated", true}, {"_id", "oplive"}, {"is_admin", false}, {"user_id", 2}, {"csrf_token", "tok"}};
  }

  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr, const Json& session = admin()) {
    http::HeaderList h;
    if (!session.is_null()) h.emplace_back("Cookie", "session=" + http::sign_session(session, kSecret));
    h.emplace_back("X-CSRF-Token", "tok");
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.is_string() ? body.get<std::string>() : body.dump();
    }
    auto r = served_->call(method, path, h, text);
    Json parsed = Json::parse(r.body, nullptr, false);
    return {r.status, parsed.is_discarded() ? Json(r.body) : parsed, r.body, r.headers};
  }

 private:
  static constexpr const char* kSecret = "admin-host-test-secret";

  void start() {
    config_ = std::make_unique<ConfigLoader>(config_path());
    if (!config_->load()) throw std::runtime_error("cannot load " + config_path());
    web_ = std::make_unique<host::WebServer>(*config_);
    web_->attach_database(std::make_shared<db::DatabaseManager>(db_.section()));
    served_ = std::make_unique<ServedApp>(web_->app_ptr());
  }
  void stop() {
    served_.reset();
    web_.reset();
    config_.reset();
  }

  test::ScratchDatabase& db_;
  test::TempDir own_dir_;
  std::string dir_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<host::WebServer> web_;
  std::unique_ptr<ServedApp> served_;
};

}  // namespace qv::hosttest
