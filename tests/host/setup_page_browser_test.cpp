// The setup page on the main port of the real binary, started the way scripts/run starts it: a
// pre-written `database` section with a random password and the server's root credentials.
// Headless Chromium saves the database tab as the page filled it in, then walks on to the end;
// the stored password must survive. A typed password replaces it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db_test_util.hpp"
#include "host/app_root.hpp"
#include "kernel/process_runner.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {
namespace {

namespace fs = std::filesystem;

class SetupPageBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_PROGRAM(test::CHROMIUM);
    const Json root = dbtest::mysql_section();
    // As scripts/run writes it: setup not complete, the application's own user and password,
    // root's credentials to create them.
    app_.config("app:\n  name: Quillvane\n  setup_completed: false\nweb:\n  host: 127.0.0.1\n  port: " +
                std::to_string(port_) + "\n  secret_key: setup-page-secret\ndatabase:\n  driver: mysql\n  host: " +
                root["host"].get<std::string>() + "\n  port: " + std::to_string(root["port"].get<int>()) +
                "\n  database: " + dbname_ + "\n  username: " + user_ + "\n  password: " + kStored +
                "\n  charset: utf8mb4\n  root:\n    username: " + root["username"].get<std::string>() +
                "\n    password: '" + root["password"].get<std::string>() + "'\n");
    app_.start();
    ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
    token_ = test::read_file(app_.dir.file("setup_token"));
    token_.erase(token_.find_last_not_of("\r\n") + 1);
  }
  void TearDown() override {
    if (IsSkipped()) return;  // nothing was started or created
    app_.stop();
    dbtest::MysqlAdmin admin;
    admin.run("DROP DATABASE IF EXISTS `" + dbname_ + "`");
    admin.run("DROP USER IF EXISTS '" + user_ + "'@'%%'");
  }

  // Runs the page driver; its printed steps (and the binary's log) on failure.
  void drive(const Json& typed, bool db_only, const std::string& shot_name) {
    const auto out_dir = AppRoot::build_dir() / "test-output";
    fs::create_directories(out_dir);
    const auto shot = out_dir / shot_name;
    fs::remove(shot);
    ProcessSpec spec;
    spec.argv = {"python3", std::string(QV_SOURCE_DIR) + "/tests/browser/drive_setup_page.py", test::CHROMIUM,
                 "http://127.0.0.1:" + std::to_string(port_) + "/setup", token_, typed.dump(), shot.string()};
    if (db_only) spec.argv.push_back("db-only");
    spec.timeout = std::chrono::seconds(120);
    ProcessResult r = ProcessRunner::run(spec);
    EXPECT_TRUE(r.ok()) << r.out << r.err << app_.log();
    out_ = r.out;
  }
  Json stored() {
    ConfigLoader config(app_.dir.file("config.yml"));
    EXPECT_TRUE(config.load());
    return config.get_all();
  }

  static constexpr const char* kStored = "run-written-4f1c9a";
  AppRoot app_;
  int port_ = test::free_tcp_port();
  std::string dbname_ = dbtest::unique_name("qv_setup_page_");
  std::string user_ = dbtest::unique_name("qvsp_");
  std::string token_, out_;
};

TEST_F(SetupPageBrowser, UntouchedDatabaseTabKeepsTheStoredPassword) {
  drive(Json::object(), false, "setup_page_untouched.png");
  EXPECT_NE(out_.find("Настройка успешно завершена."), std::string::npos) << out_;
  const Json config = stored();
  EXPECT_EQ(config["database"]["password"], kStored) << config["database"].dump();
  EXPECT_EQ(config["database"]["root"]["username"], dbtest::mysql_section()["username"]);
  EXPECT_EQ(config["database"]["root"]["password"], dbtest::mysql_section()["password"]);
  EXPECT_EQ(config["app"]["setup_completed"], true);
}

TEST_F(SetupPageBrowser, TypedPasswordReplacesTheStoredOne) {
  drive(Json{{"password", "typed-in-the-page"}}, true, "setup_page_typed.png");
  const Json config = stored();
  EXPECT_EQ(config["database"]["password"], "typed-in-the-page");
  EXPECT_EQ(config["database"]["root"]["password"], dbtest::mysql_section()["password"]) << "root's stays";
  EXPECT_EQ(config["database"]["database"], dbname_);
}

}  // namespace
}  // namespace qv::hosttest
