// The first-run setup API on the main port, driven over HTTP against a real MariaDB where only
// the server's root credentials are known at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "db/db_test_util.hpp"
#include "host/routes/api_setup_v1.hpp"
#include "host/setup_token.hpp"
#include "http/app.hpp"
#include "kernel/config_loader.hpp"
#include "password_catcher.hpp"
#include "served_app.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

// Runs the setup routes on a served HTTP application over a temporary config.yml and checks
// answers, the configuration in memory and the file on disk against each other. The routes share
// one ConfigLoader with the test, so a test can store a section directly with set() and see
// through get() what a request changed. Requests go through call(), which adds the token and
// parses the JSON answer. The earlier tests cover refusals, validation, secret masking and failed
// writes without a database server. The last one walks the wizard in its required order: save,
// test the database, create the administrator, save the settings, complete.
class SetupApiTest : public ::testing::Test {
 protected:
  // The starting file has an app name, a secret key and a port but no database section, so a test
  // that needs stored database settings puts them there itself.
  void SetUp() override {
    test::write_file(dir_.file("config.yml"), "app:\n  name: Quillvane\nweb:\n  secret_key: very-secret\n  port: 5000\n");
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    token_ = std::make_shared<SetupToken>(*config_);
    auto app = std::make_shared<http::App>();
    http::Blueprint bp("api_setup_v1");
    register_setup_routes(bp, *config_, SetupRoutesOptions{.token = token_});
    app->register_blueprint(bp);
    served_ = std::make_unique<hosttest::ServedApp>(app);
  }

  // A null body sends neither text nor a Content-Type header, which is how the GET calls and the
  // bare completion request go out. The status is checked with EXPECT, so a mismatch is reported
  // with the body and the test goes on. The answer must be JSON even when refused, because it is
  // parsed whatever the status.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr, int status = 200,
            bool with_token = true) {
    http::HeaderList h;
    if (with_token) h.emplace_back("X-Setup-Token", token_->ensure());
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    auto r = served_->call(method, path, h, text);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return Json::parse(r.body);
  }
  std::string file() { return test::read_file(dir_.file("config.yml")); }

  // Members are destroyed in reverse order, so the served application goes before the token and
  // configuration its routes work on, and the directory holding config.yml goes last.
  test::TempDir dir_;
  std::unique_ptr<ConfigLoader> config_;
  std::shared_ptr<SetupToken> token_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

// Builds the whole expected answer; comparing with it also fails when the answer carries any
// additional key.
Json msg(bool ok, const std::string& m) { return Json{{"success", ok}, {"message", m}}; }

TEST_F(SetupApiTest, WritingRoutesNeedTheSetupToken) {
  const std::string before = file();
  // One body carries both database and app fields, so the same request can be posted to all five
  // routes, and the answer has to name the missing header.
  for (const char* path : {"/api/db/config", "/api/db/test", "/api/admin/create", "/api/app/settings", "/api/setup/complete"}) {
    Json r = call("POST", path, Json{{"driver", "mysql"}, {"host", "h"}, {"port", 1}, {"database", "d"},
                                     {"username", "u"}, {"app", {{"name", "x"}}}}, 403, false);
    EXPECT_EQ(r["success"], false) << path;
    EXPECT_NE(r["message"].get<std::string>().find("X-Setup-Token"), std::string::npos) << path;
  }
  // A wrong token of the right length is refused as well.
  http::HeaderList h{{"X-Setup-Token", std::string(token_->ensure().size(), 'a')}, {"Content-Type", "application/json"}};
  // Sent through served_ directly, because call() would attach the real token.
  EXPECT_EQ(served_->call("POST", "/api/app/settings", h, R"({"app":{"name":"x"}})").status, 403);
  // The file must be byte for byte the same after the six refused posts.
  EXPECT_EQ(file(), before);
  // The token file is private; reading the status stays open.
  EXPECT_EQ(std::filesystem::status(token_->path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // app_configured is false although the file already holds app.name, so a name alone does not
  // count as saved settings.
  Json s = call("GET", "/api/setup/status", nullptr, 200, false);
  EXPECT_EQ(s, (Json{{"success", true}, {"db_configured", false}, {"db_connected", false}, {"db_message", ""},
                     {"admin_exists", false}, {"app_configured", false}, {"ready_to_complete", false}}));
}

TEST_F(SetupApiTest, DatabaseFormValidationAndStoredRoot) {
  Json base{{"driver", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306}, {"database", "qv"}, {"username", "app"}};
  struct Case {
    std::string drop;  // field removed
    Json port;
    std::string expected;
  };
  // Port 0 counts as a missing port: the first row removes no field and still gets the "port"
  // message. The other two rows use 3306 and erase one field, so the message must name that field.
  for (const Case& c : std::vector<Case>{{"", 0, "Поле port обязательно"},
                                         {"driver", 3306, "Поле driver обязательно"},
                                         {"username", 3306, "Поле username обязательно"}}) {
    Json b = base;
    b["port"] = c.port;
    if (!c.drop.empty()) b.erase(c.drop);
    EXPECT_EQ(call("POST", "/api/db/config", b), msg(false, c.expected));
  }
  // An empty object is reported as no data at all, not as the first missing field.
  EXPECT_EQ(call("POST", "/api/db/config", Json::object()), msg(false, "Не получены данные конфигурации"));

  Json b = base;
  b["password"] = "pw1";
  // The spaces are trimmed before storing: "  admin  " ends up as "admin" in database.root.
  b["root_username"] = "  admin  ";
  b["root_password"] = "rootpw";
  EXPECT_EQ(call("POST", "/api/db/config", b), msg(true, "Настройки БД сохранены"));
  EXPECT_EQ(config_->get("database.root"), (Json{{"username", "admin"}, {"password", "rootpw"}}));
  // The read leaves out the password and the nested root section. The root name comes back as the
  // flat field the form uses, with an empty root_password beside it.
  Json shown = call("GET", "/api/db/config");
  EXPECT_FALSE(shown.contains("password"));
  EXPECT_FALSE(shown.contains("root"));
  EXPECT_EQ(shown["root_username"], "admin");
  EXPECT_EQ(shown["root_password"], "");

  // A blank root name keeps the stored root; the mask keeps the stored password.
  b = base;
  b["password"] = "********";
  // A single space trims to an empty name, so this takes the blank-name path and not that of a
  // root user called " ".
  b["root_username"] = " ";
  b["extra"] = "kept";
  EXPECT_EQ(call("POST", "/api/db/config", b), msg(true, "Настройки БД сохранены"));
  EXPECT_EQ(config_->get("database.password"), "pw1");
  EXPECT_EQ(config_->get("database.root.password"), "rootpw");
  EXPECT_EQ(config_->get("database.extra"), "kept");
  // A second loader reads the file from disk, which shows that the password was written and not
  // just kept in memory.
  ConfigLoader reread(dir_.file("config.yml"));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("database.password"), "pw1");

  // Without a password the section has none; the mask with none stored stores none either.
  EXPECT_EQ(call("POST", "/api/db/config", base), msg(true, "Настройки БД сохранены"));
  // Leaving the field out removes the stored "pw1", whereas the mask kept it a step earlier.
  EXPECT_FALSE(config_->get("database").contains("password"));
  b = base;
  b["password"] = "********";
  EXPECT_EQ(call("POST", "/api/db/config", b), msg(true, "Настройки БД сохранены"));
  EXPECT_FALSE(config_->get("database").contains("password"));
  // A typed password replaces the stored one.
  b["password"] = "pw2";
  EXPECT_EQ(call("POST", "/api/db/config", b), msg(true, "Настройки БД сохранены"));
  EXPECT_EQ(config_->get("database.password"), "pw2");

  // The settings answer drops the database section entirely but takes just secret_key out of web,
  // so ordinary values such as the port stay visible.
  Json settings = call("GET", "/api/app/settings");
  EXPECT_FALSE(settings.contains("database"));
  EXPECT_FALSE(settings["web"].contains("secret_key"));
  EXPECT_EQ(settings["web"]["port"], 5000);
}

// A file that cannot be replaced leaves the running configuration as the file holds it: no
// database section appears, and a stored one stays as it was.
TEST_F(SetupApiTest, AFailedWriteLeavesTheDatabaseSectionAsItWas) {
  const Json form{{"driver", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306}, {"database", "qv"}, {"username", "app"}};
  // A directory with an entry in it now stands where the file was, so saving fails for any user,
  // root included; permission bits would not stop root.
  std::filesystem::remove(dir_.file("config.yml"));
  std::filesystem::create_directories(dir_.file("config.yml") + "/blocked");
  EXPECT_EQ(call("POST", "/api/db/config", form), msg(false, "Ошибка сохранения конфигурации"));
  // There was no section before the request, so undoing it means removing the key, not leaving an
  // empty or null one.
  EXPECT_FALSE(config_->get_all().contains("database"));

  // Differs from the form in host, database name and user, so a partly undone save would show in
  // the comparison.
  const Json stored{{"driver", "mysql"}, {"host", "db.internal"}, {"port", 3306}, {"database", "old"}, {"username", "u"}};
  config_->set("database", stored);
  EXPECT_EQ(call("POST", "/api/db/config", form), msg(false, "Ошибка сохранения конфигурации"));
  EXPECT_EQ(config_->get("database"), stored);
}

// The two reads answer without the token until setup completes: no stored secret is shown, and
// what they show, posted back, keeps the stored values.
TEST_F(SetupApiTest, ReadsShowNoStoredSecretsAndTheirMasksKeepThem) {
  // Secrets are placed at several depths and under different key names: the main password, the
  // root password, a named connection, and below a master key, an API key and a mail password.
  config_->set("database",
               Json{{"driver", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306}, {"database", "qv"}, {"username", "app"},
                    {"password", "pw-main"}, {"root", {{"username", "root"}, {"password", "pw-root"}}},
                    {"connections", {{"reports", {{"driver", "psql"}, {"host", "10.0.0.9"}, {"username", "rep"},
                                                  {"password", "pw-reports"}}}}}});
  config_->set("data_security.encryption_at_rest.key_manager.master_key", "mk-secret");
  config_->set("integrations.grafana.api_key", "grafana-secret");
  config_->set("mail.smtp_password", "smtp-secret");
  const Json db = call("GET", "/api/db/config", nullptr, 200, false);
  const Json app = call("GET", "/api/app/settings", nullptr, 200, false);
  // Searching the dumped text finds a secret wherever it might sit in the answer. "very-secret" is
  // the web.secret_key written by SetUp.
  for (const char* secret : {"pw-main", "pw-root", "pw-reports", "mk-secret", "grafana-secret", "smtp-secret", "very-secret"}) {
    EXPECT_EQ(db.dump().find(secret), std::string::npos) << secret << " in " << db.dump();
    EXPECT_EQ(app.dump().find(secret), std::string::npos) << secret << " in " << app.dump();
  }
  // A nested secret is shown as the mask and not dropped, so posting the section back still tells
  // the route which value to keep.
  EXPECT_EQ(db["connections"]["reports"]["password"], "********");
  EXPECT_EQ(app["data_security"]["encryption_at_rest"]["key_manager"]["master_key"], "********");
  EXPECT_EQ(app["app"]["name"], "Quillvane");

  // Posted back as the page does (an empty password field sends the mask), nothing is lost.
  Json form = db;
  form["password"] = form["root_password"] = "********";
  EXPECT_EQ(call("POST", "/api/db/config", form), msg(true, "Настройки БД сохранены"));
  EXPECT_EQ(config_->get("database.password"), "pw-main");
  EXPECT_EQ(config_->get("database.root.password"), "pw-root");
  // The connection went back with the mask as its password, so the route has to restore nested
  // passwords as well as the two form fields.
  EXPECT_EQ(config_->get("database.connections.reports.password"), "pw-reports");
  Json settings = app;
  // A settings body may mix nested objects with dotted keys; a mask under a dotted key must
  // resolve to the same stored value.
  settings["integrations.grafana.api_key"] = "********";
  EXPECT_EQ(call("POST", "/api/app/settings", settings), msg(true, "Настройки сохранены"));
  EXPECT_EQ(config_->get("data_security.encryption_at_rest.key_manager.master_key"), "mk-secret");
  EXPECT_EQ(config_->get("integrations.grafana.api_key"), "grafana-secret");
  EXPECT_EQ(config_->get("mail.smtp_password"), "smtp-secret");
  ConfigLoader reread(dir_.file("config.yml"));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("database.connections.reports.password"), "pw-reports");
  EXPECT_EQ(reread.get("data_security.encryption_at_rest.key_manager.master_key"), "mk-secret");
}

// Settings that cannot be written are not kept: every section the body touched, a new one or the
// `app` flag included, is as before.
TEST_F(SetupApiTest, AFailedWriteLeavesTheApplicationSettingsAsTheyWere) {
  // The whole configuration is the reference, so a leftover anywhere makes the test fail.
  const Json before = config_->get_all();
  std::filesystem::remove(dir_.file("config.yml"));
  std::filesystem::create_directories(dir_.file("config.yml") + "/blocked");
  // Touches an existing section, a dotted key inside another (port 5000 to 6000) and a section
  // that did not exist. After the failed write the port must be 5000 again and mail must be gone.
  const Json post{{"app", {{"name", "Other"}}}, {"web.port", 6000}, {"mail", {{"smtp_host", "mx"}}}, {"database", "ignored"}};
  EXPECT_EQ(call("POST", "/api/app/settings", post), msg(false, "Ошибка сохранения конфигурации"));
  EXPECT_EQ(config_->get_all(), before);
}

// The mask stands for a stored password only towards the server and user it was stored for;
// aimed anywhere else it is no password, so a caller cannot have it sent to a server of its own.
TEST_F(SetupApiTest, TheMaskKeepsAPasswordOnlyForItsOwnServerAndUser) {
  // Plays the database server the form points at and records the passwords that reach it.
  hosttest::PasswordCatcher catcher;
  ASSERT_GT(catcher.port(), 0);
  const Json target{{"driver", "psql"}, {"host", "127.0.0.1"}, {"port", catcher.port()}, {"database", "qv"},
                    {"username", "app"}};
  struct Case {
    const char* stored_for;
    Json change;  // of the stored section against the target
    Json root_user;
    // There is no main_saved flag: the main password is saved in exactly the rows where it is
    // sent. Root differs, because the save below leaves the root name blank.
    bool main_sent, root_sent, root_saved;
  };
  for (const Case& c : std::vector<Case>{
           {"the same", Json::object(), "root", true, true, true},
           {"the port as text", {{"port", std::to_string(catcher.port())}}, "root", true, true, true},
           {"another host", {{"host", "localhost"}}, "root", false, false, false},
           {"another port", {{"port", 1}}, "root", false, false, false},
           {"another driver", {{"driver", "mysql"}}, "root", false, false, false},
           {"another user", {{"username", "other"}}, "root", false, true, true},
           {"another root user", Json::object(), "postgres", true, false, true}}) {
    Json stored = target;
    stored.update(c.change);
    stored["password"] = "main-pw";
    stored["root"] = Json{{"username", c.root_user}, {"password", "root-pw"}};
    config_->set("database", stored);
    // Passwords recorded for the previous row would otherwise count for this one.
    catcher.clear();
    Json form = target;
    form["password"] = form["root_password"] = "********";
    form["root_username"] = "root";
    // The catcher is no real database, so the connection test fails in every row; what matters is
    // which passwords arrived.
    EXPECT_EQ(call("POST", "/api/db/test", form)["success"], false) << c.stored_for;
    const auto sent = catcher.passwords();
    auto got = [&](const char* pw) { return std::find(sent.begin(), sent.end(), pw) != sent.end(); };
    EXPECT_EQ(got("main-pw"), c.main_sent) << c.stored_for;
    EXPECT_EQ(got("root-pw"), c.root_sent) << c.stored_for;

    // Saved, the passwords stay only for their own server; a blank root name keeps the stored
    // root, its password only for the same server.
    form["root_username"] = "";
    EXPECT_EQ(call("POST", "/api/db/config", form), msg(true, "Настройки БД сохранены")) << c.stored_for;
    EXPECT_EQ(config_->get("database.password", "<none>"), c.main_sent ? "main-pw" : "<none>") << c.stored_for;
    EXPECT_EQ(config_->get("database.root.password", "<none>"), c.root_saved ? "root-pw" : "<none>") << c.stored_for;
    // The root name survives in every row, also where its password is dropped because the server
    // changed.
    EXPECT_EQ(config_->get("database.root.username"), c.root_user) << c.stored_for;
  }
}

TEST_F(SetupApiTest, WizardAgainstMariaDbWithOnlyRootKnown) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  // Unique names keep runs on a shared server apart; the database and user are dropped at the end.
  const std::string dbname = dbtest::unique_name("qv_setup_");
  const std::string user = dbtest::unique_name("qvu_");
  Json root = dbtest::mysql_section();
  Json form{{"driver", "mysql"}, {"host", root["host"]}, {"port", root["port"]}, {"database", dbname},
            {"username", user}, {"password", "app-pw"}, {"root_username", root["username"]},
            {"root_password", root["password"]}};

  EXPECT_EQ(call("POST", "/api/db/config", form), msg(true, "Настройки БД сохранены"));
  Json s = call("GET", "/api/setup/status");
  EXPECT_EQ(s["db_configured"], true);
  // Saving does not create anything on the server: the application user does not exist yet, so the
  // stored settings cannot connect.
  EXPECT_EQ(s["db_connected"], false);
  EXPECT_EQ(call("GET", "/api/admin/check")["exists"], false);

  // The test request creates the application's database and user with the root credentials; the
  // following steps depend on it.
  Json t = call("POST", "/api/db/test", form);
  EXPECT_EQ(t["success"], true) << t.dump();
  // The mask tests with the stored passwords (the user now exists with the stored one).
  Json masked = form;
  masked["password"] = masked["root_password"] = "********";
  t = call("POST", "/api/db/test", masked);
  EXPECT_EQ(t["success"], true) << t.dump();
  // The database is reachable now but has no users table, which the answer reports as a message,
  // not an error.
  EXPECT_EQ(call("GET", "/api/admin/check"),
            (Json{{"success", true}, {"exists", false}, {"message", "Таблица users не создана"}}));

  // The refused request leaves no account behind, as the next one creates the same name
  // successfully.
  EXPECT_EQ(call("POST", "/api/admin/create", Json{{"username", "boss"}, {"password", "pw"}}),
            msg(false, "Поле email обязательно"));
  EXPECT_EQ(call("POST", "/api/admin/create", Json{{"username", "boss"}, {"password", "s3cret"}, {"email", "b@x.io"}}),
            msg(true, "Администратор создан"));
  // The name alone decides: a different email and password do not make it a new user.
  EXPECT_EQ(call("POST", "/api/admin/create", Json{{"username", "boss"}, {"password", "x"}, {"email", "c@x.io"}}),
            msg(false, "Пользователь boss уже существует"));
  dbtest::MysqlAdmin admin;
  Json rows = admin.rows("SELECT password, is_admin FROM `" + dbname + "`.users WHERE username = 'boss'");
  // Stops here unless there is exactly one row, since rows[0] is read next; it also shows that the
  // duplicate was not inserted.
  ASSERT_EQ(rows.size(), 1u);
  // rfind with position 0 is a prefix check: the stored value is a bcrypt hash of cost 12, not the
  // typed password.
  EXPECT_EQ(rows[0]["password"].get<std::string>().rfind("$2b$12$", 0), 0u);
  EXPECT_EQ(call("GET", "/api/admin/check"), (Json{{"success", true}, {"exists", true}}));

  // A working database and an administrator are not enough; completion waits for the application
  // settings to be saved.
  EXPECT_EQ(call("POST", "/api/setup/complete"),
            msg(false, "Сохраните настройки приложения на шаге «Параметры приложения»"));
  // The database entry must be skipped, or the string would replace the section the wizard has
  // just set up.
  EXPECT_EQ(call("POST", "/api/app/settings", Json{{"app", {{"name", "Mine"}}}, {"database", "ignored"}}),
            msg(true, "Настройки сохранены"));
  EXPECT_EQ(config_->get("app.name"), "Mine");
  EXPECT_EQ(config_->get("database.database"), dbname);
  s = call("GET", "/api/setup/status");
  EXPECT_EQ(s["ready_to_complete"], true) << s.dump();

  // On the main port the application is already running, so the mode is embedded and the login URL
  // is relative.
  Json done = call("POST", "/api/setup/complete");
  EXPECT_EQ(done, (Json{{"success", true}, {"message", "Настройка успешно завершена."}, {"login_url", "/login"},
                        {"app_started", true}, {"service_mode", "embedded"}, {"redirect", true},
                        {"details", {"Настройка сохранена. Основное приложение уже запущено."}}}));
  EXPECT_FALSE(std::filesystem::exists(token_->path()));

  // Afterwards the writing routes refuse, whatever the token, and nothing changes.
  const std::string after = file();
  for (const char* path : {"/api/db/config", "/api/db/test", "/api/admin/create", "/api/app/settings"})
    EXPECT_EQ(call("POST", path, form, 403), msg(false, "Настройка уже завершена")) << path;
  // The read that answered without a token before completion is now closed even with one.
  EXPECT_EQ(call("GET", "/api/db/config", nullptr, 403), msg(false, "Настройка уже завершена"));
  EXPECT_EQ(file(), after);
  EXPECT_EQ(call("GET", "/api/admin/check"), (Json{{"success", true}, {"exists", true}, {"message", "Настройка завершена"}}));
  // Repeating the completion is no error: it answers 200 and needs no token.
  EXPECT_EQ(call("POST", "/api/setup/complete", nullptr, 200, false), msg(true, "Настройка уже завершена"));
  EXPECT_EQ(call("GET", "/api/setup/status")["ready_to_complete"], true);

  admin.run("DROP DATABASE `" + dbname + "`");
  admin.run("DROP USER IF EXISTS '" + user + "'@'%%'");
  admin.run("DROP USER IF EXISTS '" + user + "'@'localhost'");
}

}  // namespace
}  // namespace qv::host
