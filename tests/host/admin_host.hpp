#pragma once
// The real web host over a scratch MariaDB database, served on loopback, with signed-in admin
// API calls (admin_sessions.hpp) and a restart over the same configuration file and database.
#include <memory>
#include <string>
#include <vector>

#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "host/admin_sessions.hpp"
#include "host/served_app.hpp"
#include "host/web_server.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {

class AdminHost {
 public:
  struct Reply : JsonReply {
    std::string text;  // the body as it came
    http::HeaderList headers;
  };

  // `tables`: core tables made besides those of the admin sessions. `config`: merged over the
  // secret key and the database section.
  AdminHost(test::ScratchDatabase& db, const std::vector<std::string>& tables, Json config = Json::object())
      : db_(db) {
    seed_admin_sessions(db_);
    for (const auto& t : tables) db_.sql(std::string(db::core_table_ddl(t)));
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

  // A new web host over the same configuration file and database.
  void restart() {
    stop();
    start();
  }

  std::string config_path() const { return dir_.file("config.yml"); }
  // The Cookie header of a session, for requests sent some other way than call().
  static std::pair<std::string, std::string> cookie(const Json& session = admin_session()) {
    return session_cookie(session, kSecret);
  }
  host::WebServer& web() { return *web_; }
  std::uint16_t port() const { return served_->port(); }

  // A text body is sent as it is; a null session sends no cookie.
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
             const Json& session = admin_session(), http::HeaderList h = {}) {
    if (!session.is_null()) h.push_back(session_cookie(session, kSecret));
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.is_string() ? body.get<std::string>() : body.dump();
    }
    auto r = served_->call(method, path, h, text);
    return Reply{json_reply(r), r.body, r.headers};
  }

 private:
  static constexpr const char* kSecret = "admin-host-test-secret";

  void start() {
    config_ = std::make_unique<ConfigLoader>(config_path());
    if (!config_->load()) throw std::runtime_error("cannot load " + config_path());
    web_ = std::make_unique<host::WebServer>(*config_);
    web_->services().slots->attach_database(std::make_shared<db::DatabaseManager>(db_.section()));
    served_ = std::make_unique<ServedApp>(web_->app_ptr());
  }
  void stop() {
    served_.reset();
    web_.reset();
    config_.reset();
  }

  test::ScratchDatabase& db_;
  test::TempDir dir_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<host::WebServer> web_;
  std::unique_ptr<ServedApp> served_;
};

}  // namespace qv::hosttest
