// The administrator routes of the base group and the older routes on the application, served by
// the web host over a real MariaDB with a signed-in administrator session; the admin assets of
// modules and plugins.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/database_manager.hpp"
#include "db/db_test_util.hpp"
#include "gateway/resilience/fault_tolerance.hpp"
#include "host/gateway_managers.hpp"
#include "host/routes/base_v1.hpp"
#include "host/routes/legacy_routes.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "http/session.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/time_util.hpp"
#include "password_catcher.hpp"
#include "served_app.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

namespace fs = std::filesystem;

class FakeBreakers : public CircuitBreakerView {
 public:
  Json all_snapshots() override { return Json{{"orders:10.0.0.1:80", snap("open")}}; }
  // Nothing is returned for any other pair, including a known service without an endpoint. The
  // route answers such a lookup with status 200 and the state "not_initialized".
  std::optional<Json> snapshot(const std::string& s, const std::optional<std::string>& e) override {
    if (s == "orders" && e == std::optional<std::string>("10.0.0.1:80")) return snap("open");
    return std::nullopt;
  }
  // Records the call before deciding, so refused resets are listed too. Any endpoint of orders is
  // accepted, while another service returns false, which the route turns into 404.
  bool reset(const std::string& s, const std::optional<std::string>& e) override {
    resets.push_back(s + "|" + e.value_or("<none>"));
    return s == "orders";
  }
  // Static, so that the tests build their expected replies from the same values the fake hands
  // out.
  static Json snap(const char* state) {
    return Json{{"state", state}, {"failure_count", 5}, {"success_count", 0}, {"last_failure_time", nullptr},
                {"time_until_retry", 12.5}};
  }
  std::vector<std::string> resets;
};

TEST(ComponentAdminFile, StaysInsideTheAdminFolder) {
  test::TempDir dir;
  fs::create_directories(dir.file("mod/admin/js"));
  // A sibling whose name begins with "admin": comparing paths as plain text prefixes would take it
  // for a part of the admin folder.
  fs::create_directories(dir.file("mod/admin2"));
  test::write_file(dir.file("mod/admin/js/app.js"), "console.log(1)");
  test::write_file(dir.file("mod/module.json"), "{}");
  test::write_file(dir.file("mod/admin2/x.js"), "x");
  // The link lies inside the admin folder but its target does not, so the check has to follow
  // links before it decides.
  fs::create_symlink(dir.file("mod/module.json"), dir.file("mod/admin/link.json"));
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: a file
  };
  // An existing file outside the folder gives 403, but a missing one gives 404 even though its
  // path also leaves the folder. A directory inside the folder counts as not found.
  for (const Case& c : std::vector<Case>{{"js/app.js", 200, ""},
                                         {"../module.json", 403, "Invalid path"},
                                         {"../missing.json", 404, "File not found"},
                                         {"../admin2/x.js", 403, "Invalid path"},
                                         {"link.json", 403, "Invalid path"},
                                         {"js", 404, "File not found"}}) {
    http::Response r = component_admin_file(dir.file("mod"), c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

class AdminRoutesTest : public ::testing::Test {
 protected:
  // Written to the configuration and used to sign the test cookies. The two must agree, or the
  // host would not accept the session.
  static constexpr const char* kSecret = "admin-routes-secret";
  // The order matters: the database must exist before the host starts, and the host must have
  // created its tables before the user and the session can be inserted.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    dbname_ = dbtest::unique_name("qv_admin_");
    admin_.run("CREATE DATABASE `" + dbname_ + "`");
    Json db = dbtest::mysql_section(dbname_);
    test::write_file(dir_.file("config.yml"),
                     "web:\n  secret_key: " + std::string(kSecret) + "\ndatabase:\n  driver: mysql\n  host: " +
                         db["host"].get<std::string>() + "\n  port: " + std::to_string(db["port"].get<int>()) +
                         "\n  database: " + dbname_ + "\n  username: " + db["username"].get<std::string>() +
                         "\n  password: '" + dbtest::env_or("QV_TEST_MYSQL_PASSWORD", "") +
                         "'\n  root:\n    username: root\n    password: root-pw\nlogging:\n  level: INFO\n");
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    // The host works on this same loader, not on a copy, which is why tests can change a setting
    // through config_ and see it in the next reply.
    web_ = std::make_unique<WebServer>(*config_);
    served_ = std::make_unique<hosttest::ServedApp>(web_->app_ptr());
    // The first request runs the before-serving hook: database and core tables.
    served_->call("GET", "/favicon.ico");
    auto dbm = web_->services().slots->db_manager();
    ASSERT_TRUE(dbm);
    db::RawQueryOptions o{.system_internal = true};
    dbm->raw_query("INSERT INTO users (username, password, email, is_admin) VALUES ('a', 'x', 'a@x', 1)", {}, o);
    auto later = format_utc(utc_now() + std::chrono::hours(1), "%Y-%m-%d %H:%M:%S");
    auto now = format_utc(utc_now(), "%Y-%m-%d %H:%M:%S");
    // The user id is selected by name rather than assumed. The parameters follow the column order:
    // created now, expires in an hour, last active now, all in UTC.
    Json r = dbm->raw_query(
        "INSERT INTO sessions (user_id, session_id, created_at, expires_at, last_activity, is_active) "
        "SELECT id, 'sess1', %s, %s, %s, 1 FROM users WHERE username = 'a'",
        {now, later, now}, o);
    ASSERT_TRUE(r.value("success", false)) << r.dump();
  }
  // The client goes first, then the host, and only then the database the host was using. The name
  // is still empty if SetUp stopped before choosing one, and then there is nothing to drop.
  void TearDown() override {
    served_.reset();
    web_.reset();
    if (!dbname_.empty()) admin_.run("DROP DATABASE IF EXISTS `" + dbname_ + "`");
  }
  // The cookie names the session row inserted in SetUp. That row belongs to an administrator in
  // either case, so the 403 replies in these tests come from the is_admin flag in the cookie
  // alone.
  http::HeaderList as(bool is_admin, bool json = false) {
    http::HeaderList h{{"Cookie", "session=" + http::sign_session(Json{{"authenticated", true}, {"_id", "sess1"},
                                                                        {"is_admin", is_admin}, {"user_id", 1}},
                                                                  kSecret)}};
    if (json) h.emplace_back("Content-Type", "application/json");
    return h;
  }
  // Sends a JSON content type only when there is a body. A reply that is not JSON gives a
  // discarded value instead of an exception, so the status check above it is still reported. The
  // flag comes after the body, so a GET without rights passes {} for the body.
  Json call(const std::string& m, const std::string& p, int status, const std::string& body = {}, bool is_admin = true) {
    auto r = served_->call(m, p, as(is_admin, !body.empty()), body);
    EXPECT_EQ(r.status, status) << m << " " << p << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  test::TempDir dir_;
  dbtest::MysqlAdmin admin_;
  std::string dbname_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

TEST_F(AdminRoutesTest, CircuitBreakersAndAdministratorCheck) {
  auto breakers = std::make_shared<FakeBreakers>();
  // Swaps the breaker source on the running host; the next request already uses it.
  web_->services().base_ports->set_circuit_breakers(breakers);
  EXPECT_EQ(call("GET", "/api/base/fault-tolerance/circuit-breakers", 200),
            (Json{{"success", true}, {"circuit_breakers", {{"orders:10.0.0.1:80", FakeBreakers::snap("open")}}}}));
  EXPECT_EQ(call("GET", "/api/base/fault-tolerance/circuit-breakers/orders:10.0.0.1:80", 200),
            (Json{{"success", true}, {"state", FakeBreakers::snap("open")}}));
  EXPECT_EQ(call("GET", "/api/base/fault-tolerance/circuit-breakers/billing", 200),
            (Json{{"success", true}, {"state", {{"state", "not_initialized"}}}}));
  EXPECT_EQ(call("POST", "/api/base/fault-tolerance/circuit-breakers/orders:h:1/reset", 200),
            (Json{{"success", true}, {"message", "Circuit Breaker сброшен"}}));
  EXPECT_EQ(call("POST", "/api/base/fault-tolerance/circuit-breakers/billing/reset", 404),
            (Json{{"success", false}, {"error", "Circuit Breaker не найден"}}));
  // Shows the split as the fake received it: "orders:h:1" arrives as orders and h:1, and
  // "billing", having no colon, arrives without an endpoint.
  EXPECT_EQ(breakers->resets, (std::vector<std::string>{"orders|h:1", "billing|<none>"}));
  EXPECT_EQ(call("GET", "/api/base/fault-tolerance/circuit-breakers", 403, {}, false),
            (Json{{"success", false}, {"error", "Недостаточно прав"}}));
  // Sent without a cookie, so this check is open to visitors who are not signed in.
  EXPECT_EQ(served_->call("GET", "/api/base/admin/check").body,
            Json({{"success", true}, {"exists", true}, {"message", "Администратор найден"}}).dump());
}

TEST_F(AdminRoutesTest, TheGatewayBreakersAreListedAndReset) {
  // The real breaker of the gateway this time, with no fake set. The pointer is kept so that its
  // state can be read directly after the reset.
  auto breaker = web_->services().gateway->fault_tolerance->get_circuit_breaker("orders", "10.0.0.2:81");
  // Five failures in a row are enough to open it, and the listing must show both the state and the
  // count.
  for (int i = 0; i < 5; ++i) breaker->record_failure();
  Json all = call("GET", "/api/base/fault-tolerance/circuit-breakers", 200);
  EXPECT_EQ(all["circuit_breakers"]["orders:10.0.0.2:81"]["state"], "open");
  EXPECT_EQ(all["circuit_breakers"]["orders:10.0.0.2:81"]["failure_count"], 5);
  EXPECT_EQ(call("POST", "/api/base/fault-tolerance/circuit-breakers/orders:10.0.0.2:81/reset", 200),
            (Json{{"success", true}, {"message", "Circuit Breaker сброшен"}}));
  // The breaker held here has closed, so the route acted on the gateway's own object and did not
  // merely report success.
  EXPECT_EQ(breaker->state(), gateway::CircuitState::closed);
  EXPECT_EQ(call("GET", "/api/base/fault-tolerance/circuit-breakers/billing", 200),
            (Json{{"success", true}, {"state", {{"state", "not_initialized"}}}}));
}

TEST_F(AdminRoutesTest, DatabaseSettingsAreMaskedAndTheMaskKeepsThePasswords) {
  // Set only in the running configuration, to give the mask a third place to cover besides the
  // main and the root password.
  config_->set("database.connections", Json{{"reports", {{"driver", "mysql"}, {"password", "reports-pw"}}}});
  Json shown = call("GET", "/api/base/db/config", 200);
  EXPECT_EQ(shown["password"], "********");
  EXPECT_EQ(shown["root"]["password"], "********");
  EXPECT_EQ(shown["connections"]["reports"]["password"], "********");
  const std::string real = config_->get("database.password").get<std::string>();
  // Posts back what was shown, masks included, as a form would after changing only the host. The
  // save must read each mask as "unchanged" and keep the stored password.
  Json post = shown;
  post["host"] = "127.0.0.1";
  EXPECT_EQ(call("POST", "/api/base/db/config", 200, post.dump()),
            (Json{{"success", true}, {"message", "Настройки базы данных успешно сохранены"}}));
  // A new loader reads the file from disk, so these checks cover what was written and not what the
  // host holds in memory.
  ConfigLoader reread(dir_.file("config.yml"));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("database.password"), real);
  EXPECT_EQ(reread.get("database.root.password"), "root-pw");
  EXPECT_EQ(reread.get("database.connections.reports.password"), "reports-pw");
  post.erase("port");
  // A missing required field is reported in the body with success false; the status stays 200.
  EXPECT_EQ(call("POST", "/api/base/db/config", 200, post.dump()),
            (Json{{"success", false}, {"message", "Поле port является обязательным"}}));
  Json probe = shown;
  probe.erase("connections");  // the extra connection above names no server
  // The password field still holds the mask, so a working connection means the stored password was
  // used in its place. That is right here because the probe aims at the configured server.
  Json t = call("POST", "/api/base/db/test", 200, probe.dump());
  EXPECT_EQ(t["success"], true) << t.dump();
  // Aimed at another server, the mask is no password: the stored ones never go there, whether
  // the section or an extra connection names that server.
  config_->set("database.password", "stored-pw");
  hosttest::PasswordCatcher catcher;
  Json elsewhere = probe;
  elsewhere["driver"] = "psql";
  elsewhere["port"] = catcher.port();
  EXPECT_EQ(call("POST", "/api/base/db/test", 200, elsewhere.dump())["success"], false);
  elsewhere = shown;
  // The main section stays as shown; only the extra connection is turned towards the catcher, with
  // its password still masked.
  elsewhere["connections"]["reports"].update(
      Json{{"driver", "psql"}, {"host", "127.0.0.1"}, {"port", catcher.port()}, {"database", "x"}, {"username", "rep"}});
  EXPECT_EQ(call("POST", "/api/base/db/test", 200, elsewhere.dump())["success"], false);
  elsewhere = probe;
  elsewhere.update(Json{{"driver", "psql"}, {"port", catcher.port()}, {"password", "typed-pw"}});
  EXPECT_EQ(call("POST", "/api/base/db/test", 200, elsewhere.dump())["success"], false);
  const auto sent = catcher.passwords();
  // Without this check the loop below would pass on an empty list. It shows that the catcher does
  // record what it is sent, so the missing stored passwords mean something.
  EXPECT_FALSE(sent.empty());
  for (const auto& pw : sent) EXPECT_EQ(pw, "typed-pw");  // a typed password goes where it is aimed
  EXPECT_EQ(call("GET", "/api/base/db/config", 403, {}, false), (Json{{"success", false}, {"error", "Недостаточно прав"}}));
}

TEST_F(AdminRoutesTest, AFailedDatabaseSettingsWriteLeavesTheRunningSectionAsItWas) {
  const Json before = config_->get("database");
  Json post = before;
  post["host"] = "db.elsewhere";
  fs::remove(dir_.file("config.yml"));
  // A directory with something in it now stands where the file was, so the file can be neither
  // written nor replaced there.
  fs::create_directories(dir_.file("config.yml") + "/blocked");
  EXPECT_EQ(call("POST", "/api/base/db/config", 200, post.dump()),
            (Json{{"success", false}, {"message", "Ошибка при сохранении конфигурации в файл"}}));
  // The posted host must not remain in memory after the failed write, or the host would run on
  // settings that the file does not have.
  EXPECT_EQ(config_->get("database"), before);
}

TEST_F(AdminRoutesTest, LegacySettingsNeverSendThePassword) {
  Json s = call("GET", "/api/base/settings", 200);
  // The older route sends an empty string where the newer one sends a mask.
  EXPECT_EQ(s["db_pass"], "");
  EXPECT_EQ(s["db_name"], dbname_);
  EXPECT_EQ(s["log_level"], "INFO");
  const std::string real = config_->get("database.password").get<std::string>();
  // An empty password means "keep the stored one", which the reread below confirms. The port
  // arrives as the text "5100" and must be stored as a number.
  EXPECT_EQ(call("POST", "/api/base/settings", 200, R"({"app_name":"Renamed","web_port":"5100","db_pass":""})"),
            (Json{{"success", true}}));
  ConfigLoader reread(dir_.file("config.yml"));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("app.name"), "Renamed");
  EXPECT_EQ(reread.get("web.port"), 5100);
  EXPECT_EQ(reread.get("database.password"), real);
  // Text that is not a number cannot become a port; this route answers with status 500, unlike the
  // database settings route, which keeps 200 for bad input.
  EXPECT_EQ(call("POST", "/api/base/settings", 500, R"({"web_port":"fifty"})")["success"], false);
  EXPECT_EQ(call("POST", "/api/admin/restart", 403, "{}", false), (Json{{"success", false}, {"message", "Недостаточно прав"}}));
  Json check = call("POST", "/api/admin/db_check", 200);
  EXPECT_TRUE(check.contains("report")) << check.dump();
  // No module manager in this host.
  auto r = served_->call("GET", "/static/modules/shop/admin/app.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Module manager not available");
}

// The older settings write reaches the running configuration too: a later save of it (here the
// database settings) keeps what was written instead of putting the old values back.
TEST_F(AdminRoutesTest, LegacySettingsWriteSurvivesTheNextSave) {
  // Five values that land in four sections: app, web, logging and database. Unlike the previous
  // test, the password is filled in and must replace the stored one.
  EXPECT_EQ(call("POST", "/api/base/settings", 200,
                 R"({"app_name":"Renamed","web_port":"5100","log_level":"DEBUG","db_pass":"new-pw","db_name":"other"})"),
            (Json{{"success", true}}));
  // Read from the running configuration, before any reload of the file.
  EXPECT_EQ(config_->get("app.name"), "Renamed");
  Json shown = call("GET", "/api/base/db/config", 200);
  EXPECT_EQ(shown["database"], "other");
  // This save posts the mask, so the password it writes can only come from the running
  // configuration. If the older route had changed just the file, the old password, name and port
  // would return here.
  EXPECT_EQ(call("POST", "/api/base/db/config", 200, shown.dump()),
            (Json{{"success", true}, {"message", "Настройки базы данных успешно сохранены"}}));
  ConfigLoader reread(dir_.file("config.yml"));
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("app.name"), "Renamed");
  EXPECT_EQ(reread.get("web.port"), 5100);
  EXPECT_EQ(reread.get("logging.level"), "DEBUG");
  EXPECT_EQ(reread.get("database.database"), "other");
  // The new password has passed through both saves: typed in the first, masked in the second.
  EXPECT_EQ(reread.get("database.password"), "new-pw");
}

}  // namespace
}  // namespace qv::host
