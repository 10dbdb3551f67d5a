// The sample plugins, built out of tree against the installed SDK, loaded with dlopen: their
// SDK types are the core's own (a "files" provider is a FilesPort, an SDK error is caught by
// type), and on the real binary with MariaDB their routes answer behind the host's own checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/db_test_util.hpp"
#include "extensions/plugin_manager.hpp"
#include "extensions/plugin_test_world.hpp"
#include "http/session.hpp"
#include "kernel/files_gateway.hpp"
#include "kernel/time_util.hpp"
#include "support/app_root.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

fs::path sample(const std::string& name) { return fs::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / name / "plugin.so"; }

void install(const fs::path& plugins_dir, const std::string& sample_name, const std::string& as) {
  fs::create_directories(plugins_dir / as);
  fs::copy_file(sample(sample_name), plugins_dir / as / "plugin.so", fs::copy_options::overwrite_existing);
}

TEST(SamplePlugins, TheirSdkTypesAreTheCores) {
  QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
  PluginWorld w;
  install(w.dir.file("plugins"), "routes", "demo");
  auto manager = extensions::PluginManager::create(w.env, w.dir.file("plugins"));
  ASSERT_TRUE(manager->load_plugin("demo"));
  ASSERT_TRUE(manager->start_plugin("demo"));

  FilesGateway files(w.capabilities);
  auto provider = files.get_provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->resolve_delivery_url("f1").value_or(""), "/files/f1");

  auto failed = w.app->handle(http::Request::make("GET", "/api/plugins/demo/fail"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["errors"][0]["code"], "database_error");
  auto items = w.app->handle(http::Request::make("GET", "/api/plugins/demo/items"));
  EXPECT_EQ(Json::parse(items.body)["data"]["items"], (Json{"a", "b"}));
  EXPECT_EQ(w.app->handle(http::Request::make("GET", "/api/module/demo/hello?name=sdk")).body, "hello sdk");
}

class SamplePluginsOnTheBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
    admin_ = std::make_unique<dbtest::MysqlAdmin>();
    admin_->run("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    app_ = std::make_unique<test::AppRoot>(QV_BINARY_PATH, QV_SOURCE_DIR);
    port_ = test::free_tcp_port();
  }
  void TearDown() override {
    app_.reset();
    if (admin_) admin_->run("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  void start(const std::string& extra_yml = {}) {
    Json db = dbtest::mysql_section(name_);
    app_->config("app:\n  setup_completed: true\nweb:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) +
                 "\n  secret_key: " + kSecret + "\ndatabase:\n  driver: mysql\n  host: " + db["host"].get<std::string>() +
                 "\n  port: " + std::to_string(db["port"].get<int>()) + "\n  database: " + name_ +
                 "\n  username: " + db["username"].get<std::string>() + "\n  password: '" +
                 db["password"].get<std::string>() + "'\n" + extra_yml);
    app_->start();
    ASSERT_TRUE(app_->wait_serving(port_)) << app_->log();
    auto later = format_utc(utc_now() + std::chrono::hours(1), "%Y-%m-%d %H:%M:%S");
    for (const auto& [user, is_admin] : std::vector<std::pair<std::string, int>>{{"root_admin", 1}, {"op", 0}}) {
      admin_->run("INSERT INTO `" + name_ + "`.users (username, password, email, is_admin) VALUES (%s, 'x', '', %s)",
                  {user, is_admin});
      admin_->run("INSERT INTO `" + name_ + "`.sessions (user_id, session_id, created_at, expires_at, last_activity, "
                  "is_active) SELECT id, %s, %s, %s, %s, 1 FROM `" + name_ + "`.users WHERE username = %s",
                  {"s-" + user, later, later, later, user});
    }
  }
  http::HeaderList session(const std::string& user, bool is_admin) {
    Json record = {{"authenticated", true}, {"_id", "s-" + user}, {"is_admin", is_admin}, {"user_id", 1},
                   {"username", user}, {"user_role", is_admin ? "super_admin" : "operator"}};
    return {{"Cookie", "session=" + http::sign_session(record, kSecret)}};
  }
  http::ClientResponse get(const std::string& path, http::HeaderList h = {}) {
    return test::call_local(port_, "GET", path, std::move(h));
  }

  static constexpr const char* kSecret = "plugin-binary-secret";
  std::unique_ptr<dbtest::MysqlAdmin> admin_;
  std::string name_ = dbtest::unique_name("qvt_plugbin_");
  std::unique_ptr<test::AppRoot> app_;
  int port_ = 0;
};

TEST_F(SamplePluginsOnTheBinary, RoutesPluginAnswersBehindTheHostsChecks) {
  install(app_->dir.file("plugins"), "routes", "demo");
  start();
  auto items = get("/api/plugins/demo/items");
  ASSERT_EQ(items.status, 200) << items.body << app_->log();
  EXPECT_EQ(Json::parse(items.body)["data"]["kind"], "plugin");

  struct Case {
    std::string path;
    std::optional<std::pair<std::string, bool>> who;
    int status;
    Json expect;  // a member of the body to compare
  };
  Json unauthorized = {{"success", false}, {"data", Json::object()}, {"meta", Json::object()},
                       {"errors", {{{"code", "unauthorized"}, {"message", "Authentication required"}}}}};
  for (const Case& c : std::vector<Case>{
           {"/api/v1/admin/demo/items", std::nullopt, 401, unauthorized},
           {"/api/v1/admin/demo/items", std::pair<std::string, bool>{"root_admin", true}, 200, Json{{"kind", "admin"}}},
           {"/api/v1/admin/demo/secure", std::pair<std::string, bool>{"op", false}, 403, Json("Недостаточно прав")},
           {"/api/v1/admin/demo/secure", std::pair<std::string, bool>{"root_admin", true}, 200,
            Json{{"secret", "for administrators"}}},
       }) {
    auto r = get(c.path, c.who ? session(c.who->first, c.who->second) : http::HeaderList{});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    Json got = c.status == 401 ? body : c.status == 403 ? body["errors"][0]["message"] : body["data"];
    EXPECT_EQ(got, c.expect) << c.path;
  }
  auto failed = get("/api/plugins/demo/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["errors"][0]["code"], "database_error");
  EXPECT_EQ(get("/api/module/demo/hello?name=binary").body, "hello binary");
  EXPECT_EQ(get("/api/plugins/demo/items").status, 200);  // still serving after the failure
}

}  // namespace
}  // namespace qv::plugintest
